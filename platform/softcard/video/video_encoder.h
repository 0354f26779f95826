// Internals of the software card's H.264 encoder shared with the muxer: the byte-stream helper
// that picks the codec configuration (SPS and PPS) out of an Annex B access unit, and the
// one-time quieting of FFmpeg's console log. Stateless apart from the log setting; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace softcard {

// The SPS and PPS NAL units found in an Annex B access unit, each behind a four-byte start code,
// in stream order; empty when the unit holds neither. This is the codec configuration a
// container needs in its header (MP4, Matroska and FLV turn it into their own form).
std::vector<uint8_t> h264_parameter_sets(const uint8_t* data, size_t size);

}  // namespace softcard
