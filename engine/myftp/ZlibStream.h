#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "myutils/Error.h"

namespace myftp {

// Writes all of the given bytes downstream, or fails.
using ByteSink = std::function<myutils::Status(std::string_view bytes)>;
// Reads some bytes from upstream into the buffer; 0 means end of stream.
using ByteSource = std::function<myutils::Result<size_t>(std::span<char> buffer)>;

// zlib-format (RFC 1950) compression of a data stream for MODE Z. Not thread-safe.
class ZlibCompressor {
  public:
    // Fails when level is not a valid zlib level (-1..9).
    static myutils::Result<std::unique_ptr<ZlibCompressor>> Create(int level, ByteSink sink);
    ~ZlibCompressor();

    // Compresses bytes and passes whatever output is ready to the sink.
    myutils::Status Write(std::string_view bytes);
    // Ends the stream: flushes the remaining output and the trailer to the sink.
    myutils::Status Close();

  private:
    struct State;
    explicit ZlibCompressor(std::unique_ptr<State> state);
    std::unique_ptr<State> _state;
};

// zlib-format decompression of a data stream for MODE Z. Not thread-safe.
class ZlibDecompressor {
  public:
    explicit ZlibDecompressor(ByteSource source);
    ~ZlibDecompressor();

    // Fills buffer with decompressed bytes; 0 at the end of the compressed stream. A damaged
    // stream, or upstream ending before the stream does, fails.
    myutils::Result<size_t> Read(std::span<char> buffer);

  private:
    struct State;
    std::unique_ptr<State> _state;
};

}  // namespace myftp
