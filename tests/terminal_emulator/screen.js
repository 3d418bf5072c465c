// Renders a terminal stream in a real terminal emulator and compares the
// screen cell for cell with tmux's own, as `tmux capture-pane -p -e -N` prints
// it (text and attributes, every row in full).
//
//   node screen.js COLS ROWS STREAM_FILE CAPTURE_FILE
//
// Prints one JSON object: "wrong" (cells that differ, where the stream's cell
// is not a "*" over a character of tmux's), "masked" (cells that are such a
// "*"), "samples" (the first wrong cells), "cursor" ([x, y] of the stream's
// screen) and "text" (the stream's screen, its rows joined without breaks, so
// that text wrapped from one row into the next reads on).
'use strict';

const fs = require('fs');
const { Terminal } = require('@xterm/headless');

const [cols, rows] = [Number(process.argv[2]), Number(process.argv[3])];
const stream = fs.readFileSync(process.argv[4]);
const capture = fs.readFileSync(process.argv[5], 'utf8');

function terminal() {
  return new Terminal({ cols, rows, scrollback: 0, allowProposedApi: true });
}

function write(term, data) {
  return new Promise((resolve) => term.write(data, resolve));
}

function colour(palette, rgb, value) {
  if (palette) return `p${value}`;  // 16 and 256 colours: the same palette
  if (rgb) return `r${value}`;
  return 'd';
}

// What a cell shows: its character (an empty cell shows a space), width,
// colours and attributes.
function cell(term, x, y) {
  const buffer = term.buffer.active;
  const c = buffer.getLine(buffer.baseY + y).getCell(x);
  return {
    chars: c.getChars() || ' ',
    look: [
      c.getWidth(),
      colour(c.isFgPalette(), c.isFgRGB(), c.getFgColor()),
      colour(c.isBgPalette(), c.isBgRGB(), c.getBgColor()),
      c.isBold(), c.isItalic(), c.isDim(), c.isUnderline(), c.isBlink(), c.isInverse(),
      c.isInvisible(), c.isStrikethrough(),
    ].join(','),
  };
}

async function main() {
  const shown = terminal();
  await write(shown, new Uint8Array(stream));

  // tmux's rows, each drawn from its first column; the attributes of one row
  // go on into the next as capture-pane prints them.
  const expected = terminal();
  const lines = capture.split('\n');
  for (let y = 0; y < rows && y < lines.length; y++) {
    await write(expected, `\x1b[${y + 1};1H` + lines[y]);
  }

  let wrong = 0;
  let masked = 0;
  const samples = [];
  let text = '';
  for (let y = 0; y < rows; y++) {
    for (let x = 0; x < cols; x++) {
      const got = cell(shown, x, y);
      const want = cell(expected, x, y);
      text += got.chars;
      if (got.chars === want.chars && got.look === want.look) continue;
      if (got.chars === '*' && want.chars !== ' ' && got.look === want.look) {
        masked++;
        continue;
      }
      wrong++;
      if (samples.length < 10) samples.push({ x, y, got, want });
    }
  }
  const buffer = shown.buffer.active;
  const cursor = [Math.min(buffer.cursorX, cols - 1), buffer.cursorY];
  process.stdout.write(JSON.stringify({ wrong, masked, samples, cursor, text }) + '\n');
}

main().catch((e) => {
  process.stderr.write(`render screen: ${e.stack || e}\n`);
  process.exit(1);
});
