// An in-memory byte pipe with a bounded buffer: one writer end and one reader end that
// suspend while the buffer is full or empty. Tests run the frame codecs over it; its
// knobs make every read and write partial, as real streams may be.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "kavri/transport/frame.hpp"

namespace kavri::transport {

struct PipeOptions {
  std::size_t capacity = 64 * 1024;  // bytes buffered before writers wait
  std::size_t max_read = 0;          // largest read_some result; 0 = no limit
  std::size_t max_write = 0;         // largest write_some acceptance; 0 = no limit
};

class PipeWriter : public ByteWriter {
 public:
  virtual void close() = 0;  // the reader sees the end of the stream after the buffer
};

class PipeReader : public ByteReader {
 public:
  virtual void close() = 0;  // later writes fail with "broken pipe"
};

std::pair<std::shared_ptr<PipeWriter>, std::shared_ptr<PipeReader>> memory_pipe(PipeOptions opts = {});

}  // namespace kavri::transport
