// The AI background remover's network on ONNX Runtime: loads the model once, then answers the
// converter's frames over standard input and output until its input ends.
//
//   node rembg-runtime.js MODEL
//
// Every message, either way, opens with a 16-byte header: a 4-byte ASCII tag and three 32-bit
// unsigned little-endian numbers.
//   to the helper    "BLOB" channels rows cols, then channels * rows * cols float32: the input
//                    of one frame (1 x channels x rows x cols)
//   from the helper  "REDY" 1 0 0 once the model is loaded (the protocol's version first);
//                    "MASK" channels rows cols, then channels * rows * cols float32: the mask
//                    output of the input just read;
//                    "FAIL" length 0 0, then `length` bytes of UTF-8: why the model could not be
//                    loaded (the helper then exits) or a frame could not be run.
'use strict';

const fs = require('fs');
const os = require('os');
const v8 = require('v8');
const vm = require('vm');

// A full collection of the JavaScript heap after each frame: the network's output arrives in a
// new 4 MB array every time, and V8 collects such arrays only once about 64 MB of them have piled
// up. It takes a few milliseconds of a frame's second, and lowered the helper's peak by about
// 20 MB in two runs of 20 frames each.
v8.setFlagsFromString('--expose-gc');
const collectGarbage = vm.runInNewContext('gc');

const STDIN = 0;
const STDOUT = 1;
const HEADER_BYTES = 16;
const PROTOCOL_VERSION = 1;
// The network's mask among its outputs; the others are coarser side outputs.
const MASK_OUTPUT = 'output';

function header(tag, a, b, c) {
    const bytes = Buffer.alloc(HEADER_BYTES);
    bytes.write(tag, 0, 'latin1');
    bytes.writeUInt32LE(a, 4);
    bytes.writeUInt32LE(b, 8);
    bytes.writeUInt32LE(c, 12);
    return bytes;
}

// The whole of `bytes` to standard output. Standard input and output are one socket, left
// blocking: the helper answers one frame at a time, so it waits for each read and write in turn.
function writeAll(bytes) {
    let written = 0;
    while (written < bytes.length) {
        try {
            written += fs.writeSync(STDOUT, bytes, written, bytes.length - written);
        } catch (error) {
            if (error.code !== 'EAGAIN' && error.code !== 'EINTR') {
                throw error;
            }
            pause();
        }
    }
}

// Fills `bytes` from standard input; false when the input ends first.
function readAll(bytes) {
    let filled = 0;
    while (filled < bytes.length) {
        let count;
        try {
            count = fs.readSync(STDIN, bytes, filled, bytes.length - filled, null);
        } catch (error) {
            if (error.code !== 'EAGAIN' && error.code !== 'EINTR') {
                throw error;
            }
            pause();
            continue;
        }
        if (count === 0) {
            return false;
        }
        filled += count;
    }
    return true;
}

// A millisecond's wait, for a socket that was made non-blocking by whoever started the helper.
function pause() {
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1);
}

function fail(reason) {
    const text = Buffer.from(String(reason), 'utf8');
    writeAll(Buffer.concat([header('FAIL', text.length, 0, 0), text]));
}

async function main() {
    const model = process.argv[2];
    let ort;
    let session;
    try {
        ort = require('onnxruntime-node');
        // The figures below were measured on the network as published. scripts/get-ai-model now
        // cuts it down to the mask, whose run then peaks at 0.72 GiB instead of 0.91 GiB (all
        // else as below) and is about 15 % faster: the runtime no longer computes and holds the
        // network's other outputs.
        // Measured on the real network at 1024 x 1024 on two cores: without the memory pattern,
        // and with the weights outside the arena, the helper's peak is about 1.07 GB instead of
        // 1.85 GB at the same speed. The arena itself is kept: without it every
        // run allocates its buffers anew and takes twice as long. The "extended" level of graph
        // optimization, which leaves out the blocked layouts, peaks at 0.95 GB but runs about a
        // third slower.
        // One thread per core, named: left to itself, the runtime ran on one thread here (two
        // cores), at 1.8 s a frame against 1.05 s on two.
        // What else was measured, each with the converter's malloc setting for the helper
        // (rembg_runtime.cpp; 0.93 GiB after three frames of the bare session): the session entries
        // use_env_allocators, disable_prepacking and set_denormal_as_zero, sequential execution
        // with one inter-op thread, and {name: 'cpu', useArena: false} as the provider left the
        // peak where it was, to the MiB, and the speed within the machine's noise. Without the
        // arena (enableCpuMemArena: false) the peak is 0.77 GiB, but a frame takes 3.5 to 11
        // times as long, since every run maps and faults in its activations anew; glibc told to
        // keep them instead (one heap, no mapped blocks) lets them fragment to 1.18 GiB at 2.8 s.
        // The memory pattern on top of the arena peaks at 1.54 GiB. The arena's growth
        // (kSameAsRequested) and its shrinking after each run (the run option
        // memory.enable_memory_arena_shrinkage) cannot be set from this package: its provider
        // options and its run options take no such entries, and the latter is ignored.
        const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
        session = await ort.InferenceSession.create(model, {
            intraOpNumThreads: Math.max(1, cores),
            enableMemPattern: false,
            graphOptimizationLevel: 'all',
            logSeverityLevel: 3,
            extra: {session: {use_device_allocator_for_initializers: '1'}},
        });
    } catch (error) {
        fail(error && error.message ? error.message : error);
        process.exitCode = 1;
        return;
    }
    const input = session.inputNames[0];
    const output = session.outputNames.includes(MASK_OUTPUT) ? MASK_OUTPUT : session.outputNames[0];

    writeAll(header('REDY', PROTOCOL_VERSION, 0, 0));

    // Each frame's input is read straight into one buffer, kept from frame to frame.
    const head = Buffer.alloc(HEADER_BYTES);
    let values = new Float32Array(0);
    while (readAll(head)) {
        const tag = head.toString('latin1', 0, 4);
        if (tag !== 'BLOB') {
            fail(`unknown message "${tag}"`);
            process.exit(2);
        }
        const dims = [head.readUInt32LE(4), head.readUInt32LE(8), head.readUInt32LE(12)];
        const count = dims[0] * dims[1] * dims[2];
        if (values.length !== count) {
            values = new Float32Array(count);
        }
        if (!readAll(Buffer.from(values.buffer, values.byteOffset, values.byteLength))) {
            break;
        }
        try {
            const feeds = {[input]: new ort.Tensor('float32', values, [1, ...dims])};
            const result = (await session.run(feeds, [output]))[output];
            const shape = result.dims;
            if (result.type !== 'float32' || shape.length !== 4 || shape[0] !== 1) {
                fail(`the network gave a ${result.type} output of shape [${shape}]`);
            } else {
                const data = result.data;
                writeAll(header('MASK', shape[1], shape[2], shape[3]));
                writeAll(Buffer.from(data.buffer, data.byteOffset, data.byteLength));
            }
        } catch (error) {
            fail(error && error.message ? error.message : error);
        }
        collectGarbage();
    }
    process.exit(0);
}

main();
