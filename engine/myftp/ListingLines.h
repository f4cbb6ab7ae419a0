#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "myutils/Error.h"

namespace myftp {

// One read of a listing's bytes into buffer (at most size bytes); 0 at the end of the stream.
using ListingRead = std::function<myutils::Result<size_t>(char* buffer, size_t size)>;
// Takes one line of a listing; false stops the reading.
using ListingLineSink = std::function<bool(std::string_view line)>;

// A listing is read in pieces this large: every read is a system call, and a listing of
// 300,000 entries is 30 MiB of text.
inline constexpr size_t kListingReadSize = size_t{256} * 1024;
// A listing line longer than this is no entry but a server gone wrong; the control
// connection's lines have the same bound.
inline constexpr size_t kMaxListingLine = size_t{1024} * 1024;

// Reads a listing with read until the end of the stream and hands each line to addLine as it
// is complete, without its "\n" and one "\r" before that; a last line without an end is
// handed on at the end. Lines are views into the read buffer, valid during the call only: the
// text is never copied, except a line cut by the end of a read, which is moved to the
// buffer's front. Stops, with stopped set and no error, as soon as addLine returns false.
// Fails with read's error, or with "line too long: ..." for a line over kMaxListingLine
// bytes. readSize: the most one read asks for.
myutils::Status ReadListingLines(const ListingRead& read, const ListingLineSink& addLine,
                                 bool& stopped, size_t readSize = kListingReadSize);

}  // namespace myftp
