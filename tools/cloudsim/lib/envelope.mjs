// Checks a signed request envelope the way the service must.
import { createDecipheriv, createHash, createHmac, timingSafeEqual } from 'node:crypto';

const md5 = (s) => createHash('md5').update(s, 'utf8').digest('hex');
export const hmacHex = (msg, key) => createHmac('sha256', key).update(msg, 'utf8').digest('hex');

function sameText(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && timingSafeEqual(x, y);
}

export function decryptToken(hex, key) {
  const d = createDecipheriv('aes-128-cbc', Buffer.from(key, 'utf8'), Buffer.from(key, 'utf8'));
  return Buffer.concat([d.update(Buffer.from(hex, 'hex')), d.final()]).toString('utf8');
}

// Returns null when the envelope holds, else the refusal text. `secretFor(jiqima)` gives the
// secret issued to that terminal, if any; `versions` are the program versions the service knows.
export function checkEnvelope(
  body,
  { tokenKey, signSalt, nowSeconds, windowSeconds, secretFor, seenNonces, versions },
) {
  const t = body.app_time;
  if (!Number.isInteger(t)) return 'app_time 缺失或不是整数';
  if (Math.abs(nowSeconds - t) > windowSeconds) return `app_time 超出时间窗口（${t}）`;
  for (const key of ['app_user', 'app_jiqima', 'app_nonce', 'token', 'app_sign']) {
    if (typeof body[key] !== 'string') return `${key} 缺失`;
  }
  if (body.app_nonce.length < 10 || body.app_nonce.length > 15) return 'app_nonce 长度不对';
  if (!versions.includes(body.app_ver)) return `app_ver 不对（${body.app_ver}）`;
  const base = `${body.app_nonce}_${body.app_user}_${body.app_jiqima}_${t}`;
  let plain;
  try {
    plain = decryptToken(body.token, tokenKey);
  } catch {
    return 'token 无法解密';
  }
  if (!sameText(plain, base)) return 'token 与请求不符';
  if (!sameText(body.app_sign, md5(base + signSalt))) return 'app_sign 校验失败';
  // A terminal that lost its config.json signs without the secret until registration hands it
  // over again; a signature that is present must be right.
  if ('app_secret_sign' in body) {
    const secret = secretFor(body.app_jiqima);
    if (!secret) return '终端密钥未签发，app_secret_sign 无法校验';
    if (!sameText(body.app_secret_sign, hmacHex(base, secret))) return 'app_secret_sign 校验失败';
  }
  const nonceKey = `${body.app_jiqima}/${body.app_nonce}`;
  if (seenNonces.has(nonceKey)) return 'app_nonce 重复（重放）';
  seenNonces.add(nonceKey);
  return null;
}
