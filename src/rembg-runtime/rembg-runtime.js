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

const os = require('os');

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

function fail(reason) {
    const text = Buffer.from(String(reason), 'utf8');
    process.stdout.write(Buffer.concat([header('FAIL', text.length, 0, 0), text]));
}

// Collects standard input and hands over whole messages, one at a time.
class Messages {
    constructor(onMessage) {
        this.chunks = [];
        this.buffered = 0;
        this.onMessage = onMessage;
        this.busy = false;
        this.head = null;  // the dimensions of the message whose values are awaited
    }

    add(chunk) {
        this.chunks.push(chunk);
        this.buffered += chunk.length;
        this.next();
    }

    // The first `count` buffered bytes, taken out, in a buffer of their own (so that a float
    // view of them is aligned).
    take(count) {
        const bytes = Buffer.allocUnsafeSlow(count);
        let filled = 0;
        while (filled < count) {
            const chunk = this.chunks[0];
            const used = Math.min(chunk.length, count - filled);
            chunk.copy(bytes, filled, 0, used);
            filled += used;
            if (used === chunk.length) {
                this.chunks.shift();
            } else {
                this.chunks[0] = chunk.subarray(used);
            }
        }
        this.buffered -= count;
        return bytes;
    }

    async next() {
        if (this.busy) {
            return;
        }
        if (!this.head && this.buffered >= HEADER_BYTES) {
            const head = this.take(HEADER_BYTES);
            const tag = head.toString('latin1', 0, 4);
            if (tag !== 'BLOB') {
                fail(`unknown message "${tag}"`);
                process.exit(2);
            }
            this.head = [head.readUInt32LE(4), head.readUInt32LE(8), head.readUInt32LE(12)];
        }
        if (!this.head) {
            return;
        }
        const dims = this.head;
        const bytes = dims[0] * dims[1] * dims[2] * Float32Array.BYTES_PER_ELEMENT;
        if (this.buffered < bytes) {
            return;
        }
        this.head = null;
        const payload = this.take(bytes);
        this.busy = true;
        await this.onMessage(dims, new Float32Array(payload.buffer, 0, bytes / 4));
        this.busy = false;
        this.next();
    }
}

async function main() {
    const model = process.argv[2];
    let ort;
    let session;
    try {
        ort = require('onnxruntime-node');
        // Measured on the real network at 1024 x 1024 on two cores: without the memory pattern,
        // and with the weights outside the arena, the helper's peak is about 1.07 GB instead of
        // 1.85 GB at the same speed. The arena itself is kept: without it every
        // run allocates its buffers anew and takes twice as long. The "extended" level of graph
        // optimization, which leaves out the blocked layouts, peaks at 0.95 GB but runs about a
        // third slower.
        // One thread per core, named: left to itself, the runtime ran on one thread here (two
        // cores), at 1.8 s a frame against 1.05 s on two.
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

    const messages = new Messages(async (dims, values) => {
        try {
            const feeds = {[input]: new ort.Tensor('float32', values, [1, ...dims])};
            const result = (await session.run(feeds, [output]))[output];
            const shape = result.dims;
            if (result.type !== 'float32' || shape.length !== 4 || shape[0] !== 1) {
                fail(`the network gave a ${result.type} output of shape [${shape}]`);
                return;
            }
            const data = result.data;
            process.stdout.write(header('MASK', shape[1], shape[2], shape[3]));
            process.stdout.write(Buffer.from(data.buffer, data.byteOffset, data.byteLength));
        } catch (error) {
            fail(error && error.message ? error.message : error);
        }
    });
    process.stdin.on('data', (chunk) => messages.add(chunk));
    process.stdin.on('end', () => process.exit(0));
    process.stdout.write(header('REDY', PROTOCOL_VERSION, 0, 0));
}

main();
