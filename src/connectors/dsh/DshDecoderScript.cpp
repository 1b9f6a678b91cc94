// The program node runs (as `node -e <text> -- <mode> <paths…>`) to read compressed session logs.
// It walks the Zstandard frames of a file (skippable frames passed over, a torn last frame
// ignored) and decompresses only the frames it needs with zlib.zstdDecompressSync.
//   headers <file…>      one line per file: {"file": <as given>, "header": <first line> or null}
//   decode <file> <tail> {"truncated": bool}, the first line of the log, then the newest frames
//                        holding at least <tail> bytes (0: all), starting on a whole line
#include "connectors/dsh/DshTranscriptDecoder.hpp"

namespace kestro::dsh {

const std::string_view DshTranscriptDecoder::script = R"JS('use strict';
const fs = require('fs');
const zlib = require('zlib');

function frames(buf) {
  const found = [];
  const n = buf.length;
  let p = 0;
  while (n - p >= 4) {
    const magic = buf.readUInt32LE(p);
    if (((magic & 0xFFFFFFF0) >>> 0) === 0x184D2A50) {
      if (n - p < 8) break;
      p += 8 + buf.readUInt32LE(p + 4);
      continue;
    }
    if (magic !== 0xFD2FB528) throw new Error('bad magic');
    const start = p;
    let q = p + 4;
    if (q >= n) break;
    const d = buf[q++];
    const sizeFlag = d >> 6, single = (d >> 5) & 1, checksum = (d >> 2) & 1, dict = d & 3;
    if (!single) q += 1;
    q += [0, 1, 2, 4][dict];
    q += sizeFlag === 0 ? (single ? 1 : 0) : [0, 2, 4, 8][sizeFlag];
    let last = false;
    while (n - q >= 3) {
      const h = buf[q] | (buf[q + 1] << 8) | (buf[q + 2] << 16);
      q += 3;
      last = (h & 1) === 1;
      const type = (h >> 1) & 3;
      q += type === 1 ? 1 : (h >>> 3);
      if (last) break;
    }
    if (!last) break;
    if (checksum) q += 4;
    if (q > n) break;
    found.push([start, q]);
    p = q;
  }
  return found;
}

function firstLine(bytes) {
  const at = bytes.indexOf(10);
  return at < 0 ? bytes : bytes.subarray(0, at);
}

function headers(files) {
  const lines = files.map((file) => {
    let header = null;
    try {
      const buf = fs.readFileSync(file);
      const list = frames(buf);
      if (list.length > 0) {
        const text = zlib.zstdDecompressSync(buf.subarray(list[0][0], list[0][1]));
        header = JSON.parse(firstLine(text).toString('utf8'));
      }
    } catch (e) {
      header = null;
    }
    return JSON.stringify({ file, header });
  });
  process.stdout.write(lines.join('\n') + '\n');
}

function decode(file, tailText) {
  const parsed = Number(tailText);
  const tail = Number.isFinite(parsed) ? parsed : 0;
  const buf = fs.readFileSync(file);
  const list = frames(buf);
  if (list.length === 0) {
    process.stdout.write('{"truncated":false}\n\n');
    return;
  }
  const frame = (i) => zlib.zstdDecompressSync(buf.subarray(list[i][0], list[i][1]));
  const first = frame(0);
  const taken = [];
  let size = 0;
  let k = list.length;
  while (k > 0 && (tail <= 0 || size < tail)) {
    k -= 1;
    const bytes = k === 0 ? first : frame(k);
    taken.unshift(bytes);
    size += bytes.length;
  }
  let body = Buffer.concat(taken);
  if (k > 0) {
    const before = frame(k - 1);
    if (before.length === 0 || before[before.length - 1] !== 10) {
      const at = body.indexOf(10);
      body = at < 0 ? Buffer.alloc(0) : body.subarray(at + 1);
    }
  }
  process.stdout.write(JSON.stringify({ truncated: k > 0 }) + '\n');
  process.stdout.write(firstLine(first));
  process.stdout.write('\n');
  process.stdout.write(body);
}

const args = process.argv.slice(1);
if (args[0] === 'headers') {
  headers(args.slice(1));
} else if (args[0] === 'decode') {
  decode(args[1], args[2]);
} else {
  process.exit(2);
}
)JS";

} // namespace kestro::dsh
