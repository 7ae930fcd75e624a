// The terminal's texts are Chinese by protocol; the page shows an English line beside the ones it
// knows. Each entry is a pattern over the whole text and its English; `inner` glosses the part
// of a composite text (a failure and its cause) when it is known, and keeps it as it is if not.
const inner = (text) => gloss(text) ?? text;
const GLOSSES = [
  // Wake
  [/^指令正确：远程开机指令已执行。$/, () => 'Done: the wake command was carried out (the magic packets went out).'],
  [
    /^指令已执行，但发送唤醒包时出现错误：(.*)$/s,
    (m) => `Carried out, but sending the magic packets failed: ${inner(m[1])}`,
  ],
  [/^指令错误：缺少 MAC 地址。$/, () => 'Refused: the command has no MAC address.'],
  [/^指令过于频繁，请稍后再试。$/, () => 'Refused: too frequent (one wake per 5 seconds); try again in a moment.'],
  [/^唤醒包已发送$/, () => 'magic packets sent'],
  [/^发送唤醒包(?:时出现错误|失败)：(.*)$/s, (m) => `sending the magic packets failed: ${inner(m[1])}`],
  // Any command
  [
    /^指令错误：时间戳校验失败或已过期，请重新发送指令。$/,
    () => "Refused: the command's time stamp is off or too old; send it again.",
  ],
  [
    /^指令错误：签名校验未通过，请通过合法渠道下发。$/,
    () => "Refused: the account's signature did not check out; send the command through the service.",
  ],
  [
    /^指令错误：服务器签名校验未通过，已自动重新同步(?:终端)?配置，请重试。$/,
    () =>
      "Refused: the service's credential did not check out; the terminal has fetched its settings again, so try again.",
  ],
  [
    /^指令错误：服务器凭证已过期，请重新发送指令。$/,
    () => "Refused: the service's credential has expired; send the command again.",
  ],
  [
    /^指令错误：服务器凭证已过期，请重新发起 SSH 会话。$/,
    () => "Refused: the service's credential has expired; open the console again.",
  ],
  [
    /^指令错误：服务器凭证已过期，请重新发送升级指令。$/,
    () => "Refused: the service's credential has expired; send the update again.",
  ],
  [/^指令正确：设备信息已同步。$/, () => 'Done: the host facts were uploaded.'],
  // Schedules
  [
    /^定时任务已登记：#(-?\d+)，下次执行 (.*)$/,
    (m) => `Task #${m[1]} registered; its next run is ${m[2] || '(none given)'}.`,
  ],
  [/^定时任务已删除：#(-?\d+)$/, (m) => `Task #${m[1]} deleted on the terminal.`],
  [/^本地无该任务，已确认：#(-?\d+)$/, (m) => `The terminal had no task #${m[1]}; the deletion is acknowledged.`],
  [/^指令错误：缺少定时任务内容。$/, () => 'Refused: the command carries no task.'],
  [/^指令错误：任务缺少 MAC 地址。$/, () => 'Refused: the task has no MAC address.'],
  [/^指令错误：本地调度未初始化。$/, () => "Refused: the terminal's schedule is not set up."],
  [/^指令错误：缺少任务ID。$/, () => 'Refused: the command names no task.'],
  [/^指令错误：定时任务保存失败：(.*)$/s, (m) => `Refused: the terminal could not save the task: ${inner(m[1])}`],
  // Console: refusals of the open command
  [
    /^指令被拒绝：本终端未启用 SSH 控制台（config\.json ssh_enabled）。$/,
    () => 'Refused: this terminal has the console turned off (ssh_enabled in its config.json).',
  ],
  [
    /^指令错误：SSH 会话参数不完整（缺少会话ID或用户名）。$/,
    () => 'Refused: the console request lacks the session id or the user name.',
  ],
  [
    /^SSH 打开失败：MQTT 尚未连接。$/,
    () => 'The console could not open: the terminal is not connected to the broker yet.',
  ],
  [/^SSH 打开失败：(.*)$/s, (m) => `The console could not open: ${inner(m[1])}`],
  [/^SSH 会话数已达上限\((\d+)\)$/, (m) => `${m[1]} consoles are open already, the most there can be`],
  // Console: why a console closed
  [/^用户断开$/, () => 'closed from the page'],
  [/^会话结束$/, () => 'the remote shell ended'],
  [/^会话空闲超时$/, () => 'nothing was typed for 15 minutes'],
  [/^订阅上行通道失败$/, () => "the terminal could not subscribe to the console's topic"],
  [/^MQTT重连$/, () => 'the terminal reconnected to the broker with new settings'],
  [/^终端退出$/, () => 'the terminal is shutting down'],
  [/^终端已解绑$/, () => 'the terminal was unbound from its account'],
  [/^SSH 私钥无法解析：(.*)$/s, (m) => `the private key could not be read: ${inner(m[1])}`],
  [/^连接本机 sshd 失败：(.*)$/s, (m) => `connecting to the SSH server failed: ${inner(m[1])}`],
  [/^创建 SSH 会话失败：(.*)$/s, (m) => `the SSH session could not be created: ${inner(m[1])}`],
  [/^申请 PTY 失败：(.*)$/s, (m) => `the SSH server refused the pseudo-terminal: ${inner(m[1])}`],
  [/^请求 shell 失败：(.*)$/s, (m) => `the SSH server refused the shell: ${inner(m[1])}`],
  [/^私钥内容为空$/, () => 'the private key is empty'],
  [
    /^这看起来是公钥，请粘贴私钥（以 -----BEGIN \.\.\. PRIVATE KEY----- 开头）$/,
    () => 'this looks like a public key; paste the private key (it begins with -----BEGIN ... PRIVATE KEY-----)',
  ],
  [
    /^私钥已加密，请在密码框填写私钥口令$/,
    () => 'the private key is encrypted: put its passphrase in the password box',
  ],
  [/^键盘交互超时$/, () => 'a login question was not answered in time'],
  [
    /^(.*)sshd 主机指纹不匹配：配置\[(.*?)\] 实际\[(.*?)\]，请核实 config\.json 的 ssh_host_fingerprint$/s,
    (m) =>
      `${m[1]}the SSH server's host key is not the one recorded (recorded ${m[2]}, presented ${m[3]}); check ssh_host_fingerprint in config.json`,
  ],
  // Update
  [/^开始下载新版本 v(.*) \.\.\.$/, (m) => `Downloading the new version v${m[1]}…`],
  [/^升级失败：指令缺少下载地址。$/, () => 'Update failed: the command has no download address.'],
  [
    /^升级失败：服务端未提供校验哈希，为保证安全已拒绝。$/,
    () => 'Update failed: the service gave no SHA-256 digest, so it is refused for safety.',
  ],
  [
    /^升级失败：已有升级任务正在进行，请等待当前升级完成。$/,
    () => 'Update refused: another update is running; wait until it has finished.',
  ],
  [/^升级失败：(.*)$/s, (m) => `Update failed: ${inner(m[1])}`],
  [
    /^服务端未提供 SHA256 校验值，为保证升级安全已拒绝（防下载内容被篡改）$/,
    () => 'the service gave no SHA-256 digest; refused, so that a tampered download cannot be installed',
  ],
  [/^下载地址为空$/, () => 'the download address is empty'],
  [/^获取可执行文件路径失败: (.*)$/s, (m) => `the program's own path could not be found: ${inner(m[1])}`],
  [/^下载失败：服务器返回状态码 (\d+)$/, (m) => `the download failed: the server answered with status ${m[1]}`],
  [/^下载失败: (.*)$/s, (m) => `the download failed: ${inner(m[1])}`],
  [/^读取下载数据失败: (.*)$/s, (m) => `reading the download failed: ${inner(m[1])}`],
  [
    /^下载内容超过大小限制\((\d+)MB\)，已取消更新$/,
    (m) => `the download is larger than the limit of ${m[1]} MB; update cancelled`,
  ],
  [
    /^下载内容不是有效的程序文件（可能是网络错误页），已取消更新$/,
    () => 'the download is not a program (perhaps an error page); update cancelled',
  ],
  [
    /^下载内容校验失败（SHA256 不匹配，期望 (.*?)… 实际 (.*?)…），已取消更新$/,
    (m) => `the download failed its check (SHA-256 expected ${m[1]}…, got ${m[2]}…); update cancelled`,
  ],
  [
    /^下载内容大小不符（期望 (-?\d+) 实际 (-?\d+)），已取消更新$/,
    (m) => `the download has the wrong size (expected ${m[1]} bytes, got ${m[2]}); update cancelled`,
  ],
  [/^写入更新文件失败: (.*)$/s, (m) => `writing the update file failed: ${inner(m[1])}`],
  [/^备份旧程序失败: (.*)$/s, (m) => `keeping the old program as the backup failed: ${inner(m[1])}`],
  [/^替换程序失败: (.*)$/s, (m) => `putting the new program in place failed: ${inner(m[1])}`],
  [
    /^写入更新标记失败（无法保证失败可回滚），已恢复旧版本: (.*)$/s,
    (m) =>
      `writing the update marker failed (a rollback could not be promised), so the old version is back: ${inner(m[1])}`,
  ],
  [/^自动重启失败: (.*)$/s, (m) => `restarting failed: ${inner(m[1])}`],
  [/^新程序无法启动，已回滚到旧版本$/, () => 'the new program could not be started; the old version is back'],
  [
    /^新程序无法启动且回滚失败：(.*)$/s,
    (m) => `the new program could not be started, and the rollback failed: ${inner(m[1])}`,
  ],
  [/^自检超时且回滚失败：(.*)$/s, (m) => `the self-check timed out, and the rollback failed: ${inner(m[1])}`],
  [
    /^新版本启动后 (\d+) 秒内未完成自检（可能无法连接服务端），已自动回滚到旧版本$/,
    (m) =>
      `the new version did not pass its self-check within ${m[1]} s of starting (perhaps it cannot reach the service); the old version is back`,
  ],
  [/^终端正在停止$/, () => 'the terminal is stopping'],
  [/^找不到备份文件 (.*)$/s, (m) => `the backup ${m[1]} is missing`],
  [/^恢复备份失败: (.*)$/s, (m) => `restoring the backup failed: ${inner(m[1])}`],
];

// The English of one of the terminal's texts, or null when the page does not know it.
export function gloss(text) {
  for (const [pattern, english] of GLOSSES) {
    const m = pattern.exec(text);
    if (m) return english(m);
  }
  return null;
}
