// Packs the rectangles packing_bench wrote with the npm package maxrects-packer, with the same
// extrusion, padding (between rectangles and round each page) and page size limit, and prints
// its page area beside the packed layout's, with and without power-of-two sides. Every packing
// is checked: every rectangle placed, none rotated, each inside its page's border and at least
// the padding from the others.
//
//   node pack.mjs RECTS.json...   (from the folder where npm installed maxrects-packer)
import { readFileSync } from 'node:fs';
import { MaxRectsPacker } from 'maxrects-packer/dist/maxrects-packer.mjs';

// The package's three ways of choosing a free place: 0 least area lost, 1 least edge lost (its
// default), 2 rows across.
const LOGICS = [0, 1, 2];

function pack(rects, run, pot, logic) {
    const packer = new MaxRectsPacker(run.maxSize, run.maxSize, run.padding, {
        smart: true,
        pot,
        square: false,
        allowRotation: false,
        border: run.padding,
        logic,
    });
    packer.addArray(rects.map(([w, h], index) => ({
        width: w + 2 * run.extrude,
        height: h + 2 * run.extrude,
        index,
    })));
    let area = 0;
    let placed = 0;
    for (const bin of packer.bins) {
        check(bin, run);
        area += bin.width * bin.height;
        placed += bin.rects.length;
    }
    if (placed !== rects.length) {
        throw new Error(`${run.clip}: ${placed} of ${rects.length} rectangles placed`);
    }
    return { area, pages: packer.bins.map((bin) => `${bin.width}x${bin.height}`).join('+') };
}

function check(bin, run) {
    if (bin.width > run.maxSize || bin.height > run.maxSize) {
        throw new Error(`${run.clip}: a page of ${bin.width}x${bin.height}`);
    }
    for (const r of bin.rects) {
        if (r.oversized || r.rot || r.x < run.padding || r.y < run.padding ||
            r.x + r.width + run.padding > bin.width || r.y + r.height + run.padding > bin.height) {
            throw new Error(`${run.clip}: a rectangle outside its page's border`);
        }
    }
    for (const a of bin.rects) {
        for (const b of bin.rects) {
            if (a !== b && a.x < b.x + b.width + run.padding && b.x < a.x + a.width + run.padding &&
                a.y < b.y + b.height + run.padding && b.y < a.y + a.height + run.padding) {
                throw new Error(`${run.clip}: two rectangles closer than the padding`);
            }
        }
    }
}

function thousands(area) {
    return (area / 1000).toFixed(0);
}

const runs = process.argv.slice(2).map((file) => JSON.parse(readFileSync(file, 'utf8')));
const rows = [];
const synthetic = [];
const totals = { ours: 0, theirs: 0, best: 0, oursPot: 0, theirsPot: 0 };
const row = (name, grid, ours, theirs, best, oursPot, theirsPot, pages) => [name, grid,
    thousands(ours), thousands(theirs), (ours / theirs).toFixed(3), thousands(best),
    (ours / best).toFixed(3), thousands(oursPot), thousands(theirsPot),
    (oursPot / theirsPot).toFixed(3), pages];
for (const run of runs) {
    const byLogic = LOGICS.map((logic) => pack(run.rects, run, false, logic));
    const theirs = byLogic[1];
    const best = Math.min(...byLogic.map((p) => p.area));
    const theirsPot = pack(run.rects, run, true, 1);
    if (!run.synthetic) {
        totals.ours += run.area;
        totals.theirs += theirs.area;
        totals.best += best;
        totals.oursPot += run.potArea;
        totals.theirsPot += theirsPot.area;
    }
    (run.synthetic ? synthetic : rows).push(row(run.clip, thousands(run.gridArea), run.area,
        theirs.area, best, run.potArea, theirsPot.area, theirs.pages));
}
rows.push(row('all clips', '', totals.ours, totals.theirs, totals.best, totals.oursPot,
    totals.theirsPot, ''), ...synthetic);
console.log('Page area in thousands of texels: ours against maxrects-packer (its default logic, ' +
    'then the best of its three), then both with power-of-two sides; all clips leaves the ' +
    '1,000 rectangles out.');
const header = ['clip', 'grid', 'ours', 'theirs', 'ratio', 'best', 'ratio', 'ours pot',
    'theirs pot', 'ratio', 'their pages'];
for (const cells of [header, ...rows]) {
    console.log(cells.map((cell, i) => (i === 0 || i === cells.length - 1
        ? String(cell).padEnd(13) : String(cell).padStart(10))).join(' '));
}

// The 1,000 rectangles packing_bench times, packed by maxrects-packer.
const thousand = runs.find((run) => run.synthetic);
if (thousand) {
    const times = [];
    for (let i = 0; i < 3; ++i) {
        const start = process.hrtime.bigint();
        pack(thousand.rects, thousand, false, 1);
        times.push(Number(process.hrtime.bigint() - start) / 1e9);
    }
    times.sort((a, b) => a - b);
    console.log(`maxrects-packer packing 1,000 rectangles: ${times[1].toFixed(3)} s ` +
        '(median of 3, with its check)');
}
