#pragma once

// What the decoder fuzz targets share: one cut of their input fed as a read.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "wire/Framing.hpp"

namespace browser_bridge::fuzzing {

// `piece` as one read straight into `decoder`'s buffer, offered `room` bytes (more than the piece
// most of the time, as a read of a descriptor is), with pushRead's result as push gives it.
template <typename Decoder>
std::expected<std::vector<Bytes>, FramingError> readPiece(Decoder& decoder, std::size_t room,
                                                          std::string_view piece) {
  const auto out =
      decoder.pushRead(room, [piece](std::span<char> into) -> std::optional<std::size_t> {
        if (piece.size() > into.size()) std::abort();
        std::copy(piece.begin(), piece.end(), into.begin());
        return piece.size();
      });
  if (!out) std::abort();  // the read gave bytes
  if (!*out) return std::unexpected(out->error());
  return std::vector<Bytes>((*out)->begin(), (*out)->end());
}

}  // namespace browser_bridge::fuzzing
