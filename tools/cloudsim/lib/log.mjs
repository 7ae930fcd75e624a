// The simulator's logs (GET /mqtt, /requests, /reports), which readers get whole: each keeps the
// newest 20,000 entries within 32 MiB of message and body text, so a long run or a console flood
// cannot outgrow the memory or the longest answer.

const MAX_ENTRIES = 20000;
const MAX_TEXT = 32 * 1024 * 1024; // characters of payloads and request bodies

export class Log {
  // `textOf(entry)`: the characters of payload or body text the entry holds.
  constructor(textOf = () => 0) {
    this.textOf = textOf;
    this.clear();
  }

  // Past either bound the oldest entries go, a tenth of the bound at once, so a flood does not
  // move the whole log for every entry. The newest always stays.
  append(entry) {
    const log = this.entries;
    log.push(entry);
    this.text += this.textOf(entry);
    if (log.length <= MAX_ENTRIES && this.text <= MAX_TEXT) return;
    let drop = 0;
    while (drop < log.length - 1 && (log.length - drop > MAX_ENTRIES * 0.9 || this.text > MAX_TEXT * 0.9)) {
      this.text -= this.textOf(log[drop++]);
    }
    log.splice(0, drop);
  }

  clear() {
    this.entries = [];
    this.text = 0;
  }

  toJSON() {
    return this.entries;
  }
}
