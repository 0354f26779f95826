// TextCache: outlined texts (OpenCV's anti-aliased putText, a dark outline then the colour)
// drawn once into a small patch and replayed. The AI thread draws the same titles, legends and
// track labels result after result, and the anti-aliased thick outline strokes are the dearest
// part of a display (about a millisecond for a legend line on a 2-core host).
//
// Drawing blends every pixel linearly towards the stroke colours, so a patch rendered once on
// black and once on white gives each pixel's result for any background d:
// black + (white - black) * d / 255, the same as drawing anew up to rounding. A text is cached
// the second time it is drawn, so a line seen once costs one plain drawing. Texts that would
// cross the image border are always drawn afresh, since OpenCV clips strokes there its own way.
//
// One cache per thread (`for_this_thread`): no locks, and the drawing functions that use it stay
// safe on any thread. It keeps the 128 texts used last and forgets the least recently used one
// to make room: track labels ("car #1234") come and go for as long as a run lasts, and a cache
// that only emptied itself when full grew for minutes before each reset. 128 is twice what a
// display shows at once (at most 64 boxes, the title and the legends), so a display that is
// drawn again finds all of its texts.
#pragma once

#include <list>
#include <opencv2/core.hpp>
#include <string>
#include <unordered_map>

namespace trelvo {

// A text drawn on black and on white, cut to the pixels its strokes touch.
struct TextPatch {
  cv::Mat on_black;  // the text drawn on black
  cv::Mat on_white;  // the text drawn on white
  cv::Point offset;  // top-left corner of the patch relative to the text origin
};

class TextCache {
 public:
  static TextCache& for_this_thread();

  // Draws `s` at `origin` (bottom-left) with an outline of thickness `outline` in (12, 12, 12)
  // and the text in `colour` at `thickness`.
  void draw(cv::Mat& image, const std::string& s, cv::Point origin, double scale,
            const cv::Scalar& colour, int outline, int thickness);

  // Draws head + tail as one text whose head changes from call to call only in its digits (the
  // display's status line). The head is drawn afresh; the tail is replayed from a patch cut out
  // of the whole line, rendered with the head's digits as zeros: digits all have the same
  // advance, so the tail's glyphs stand where they stand in the real line. This needs the inks
  // of head and tail to stay (almost) apart, which is checked once per patch; where they
  // overlap, the line is drawn whole. The tail must begin with a space.
  void draw_with_tail(cv::Mat& image, const std::string& head, const std::string& tail,
                      cv::Point origin, double scale, const cv::Scalar& colour, int outline,
                      int thickness);

  // Texts held now (at most kMaxEntries).
  size_t size() const { return entries_.size(); }

  static constexpr size_t kMaxEntries = 128;

 private:
  struct Entry {
    int uses = 0;                           // times the text was asked for
    TextPatch patch;                        // empty until made (or when it cannot be used)
    std::list<std::string>::iterator used;  // its place in `recent_`
  };

  // The entry of `key`, made (empty) when missing, and now the most recently used; makes room
  // by forgetting the least recently used entry beyond kMaxEntries.
  Entry& lookup(const std::string& key);

  std::unordered_map<std::string, Entry> entries_;  // by text, scale, colour and thicknesses
  std::list<std::string> recent_;                   // keys, most recently used first
};

}  // namespace trelvo
