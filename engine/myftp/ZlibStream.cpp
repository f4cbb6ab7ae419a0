/*
 * Wraps zlib's deflate and inflate so callers can compress into a ByteSink callback and decompress
 * from a ByteSource callback, staging bytes in kChunk-sized buffers. Create checks the level and
 * initialises the compressor's stream. Each Write feeds input through Pump with no flush, and
 * Close runs Pump once with Z_FINISH so the trailer reaches the sink. The decompressor reads
 * compressed bytes from its source into a fixed input buffer only after zlib has used up the
 * previous ones. It returns to the caller as soon as any output is produced.
 */
#include "myftp/ZlibStream.h"

#include <zlib.h>

#include <vector>

namespace myftp {
namespace {

// Size of both staging buffers: up to 64 KiB of compressed output per deflate call, or of
// compressed input per source read.
constexpr size_t kChunk = 65536;

// zlib takes non-const Bytef pointers even for input it only reads, so this cast only adapts the
// type.
Bytef* Bytes(const char* data) {
    return reinterpret_cast<Bytef*>(const_cast<char*>(data));
}

// Uses zlib's own message in stream.msg when there is one, and otherwise the numeric return code
// after the step name.
myutils::Error ZlibError(const char* step, const z_stream& stream, int code) {
    return myutils::Error(std::string("zlib: ") + step + ": " +
                          (stream.msg ? stream.msg : std::to_string(code)));
}

}  // namespace

struct ZlibCompressor::State {
    z_stream stream{};
    ByteSink sink;
    std::vector<char> out = std::vector<char>(kChunk);
    bool closed = false;

    ~State() { deflateEnd(&stream); }

    // Runs deflate until it stops filling the whole output buffer. When finishing, it also keeps
    // going until Z_STREAM_END, so the full trailer gets written. Each filled part goes to the
    // sink at once, and a sink failure stops the loop and is returned.
    myutils::Status Pump(int flush) {
        int code = Z_OK;
        do {
            stream.next_out = Bytes(out.data());
            stream.avail_out = static_cast<uInt>(out.size());
            code = deflate(&stream, flush);
            if (code == Z_STREAM_ERROR)
                return ZlibError("deflate", stream, code);
            size_t produced = out.size() - stream.avail_out;
            if (produced > 0) {
                if (auto written = sink(std::string_view(out.data(), produced)); !written) {
                    return written;
                }
            }
        } while (stream.avail_out == 0 || (flush == Z_FINISH && code != Z_STREAM_END));
        return {};
    }
};

myutils::Result<std::unique_ptr<ZlibCompressor>> ZlibCompressor::Create(int level, ByteSink sink) {
    auto state = std::make_unique<State>();
    state->sink = std::move(sink);
    // Levels outside -1..9 are rejected before deflateInit is called, and a failed init is
    // reported with the same message.
    if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION ||
        deflateInit(&state->stream, level) != Z_OK) {
        // deflateEnd on a stream that never initialised is harmless.
        return myutils::Error("zlib: invalid compression level: " + std::to_string(level));
    }
    return std::unique_ptr<ZlibCompressor>(new ZlibCompressor(std::move(state)));
}

ZlibCompressor::ZlibCompressor(std::unique_ptr<State> state) : _state(std::move(state)) {}
ZlibCompressor::~ZlibCompressor() = default;

myutils::Status ZlibCompressor::Write(std::string_view bytes) {
    if (_state->closed)
        return myutils::Error("zlib: write after close");
    while (!bytes.empty()) {
        // avail_in is 32-bit; feed large buffers in pieces.
        size_t piece = std::min(bytes.size(), size_t{1} << 30);
        _state->stream.next_in = Bytes(bytes.data());
        _state->stream.avail_in = static_cast<uInt>(piece);
        if (auto pumped = _state->Pump(Z_NO_FLUSH); !pumped)
            return pumped;
        // The pump loop only ends with room left in the output buffer, so deflate has taken the
        // whole piece and the view can skip past it.
        bytes.remove_prefix(piece);
    }
    return {};
}

myutils::Status ZlibCompressor::Close() {
    if (_state->closed)
        return {};
    // The flag is set before finishing, so a second Close returns success without another Z_FINISH
    // even if this one failed, and later Writes are refused.
    _state->closed = true;
    _state->stream.next_in = nullptr;
    _state->stream.avail_in = 0;
    return _state->Pump(Z_FINISH);
}

struct ZlibDecompressor::State {
    z_stream stream{};
    ByteSource source;
    std::vector<char> in = std::vector<char>(kChunk);
    bool initialised = false;
    bool finished = false;

    ~State() {
        if (initialised)
            inflateEnd(&stream);
    }
};

ZlibDecompressor::ZlibDecompressor(ByteSource source) : _state(std::make_unique<State>()) {
    _state->source = std::move(source);
    _state->initialised = inflateInit(&_state->stream) == Z_OK;
}

ZlibDecompressor::~ZlibDecompressor() = default;

myutils::Result<size_t> ZlibDecompressor::Read(std::span<char> buffer) {
    auto& s = *_state;
    if (!s.initialised)
        return myutils::Error("zlib: cannot initialise the decompressor");
    if (s.finished || buffer.empty())
        return size_t{0};
    s.stream.next_out = Bytes(buffer.data());
    // avail_out is 32-bit, so larger buffers get at most 2^30 bytes per call. wanted keeps the
    // starting room so the output can be measured.
    s.stream.avail_out = static_cast<uInt>(std::min(buffer.size(), size_t{1} << 30));
    const uInt wanted = s.stream.avail_out;
    // Loops until inflate writes at least one byte, refilling input whenever zlib has used it all.
    // Z_BUF_ERROR only means no progress was possible with the current buffers, so the loop moves
    // on to the next read.
    while (s.stream.avail_out == wanted) {
        if (s.stream.avail_in == 0) {
            auto got = s.source(std::span<char>(s.in));
            if (!got)
                return got.error();
            // The source ending before Z_STREAM_END is an error, not a short read.
            if (got.value() == 0)
                return myutils::Error("zlib: unexpected end of stream");
            s.stream.next_in = Bytes(s.in.data());
            s.stream.avail_in = static_cast<uInt>(got.value());
        }
        int code = inflate(&s.stream, Z_NO_FLUSH);
        if (code == Z_STREAM_END) {
            // Once finished, every later Read returns 0 without calling the source.
            s.finished = true;
            break;
        }
        if (code != Z_OK && code != Z_BUF_ERROR)
            return ZlibError("inflate", s.stream, code);
    }
    return static_cast<size_t>(wanted - s.stream.avail_out);
}

}  // namespace myftp
