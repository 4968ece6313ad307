#pragma once
// The window's creation handler: runs once the window and its components exist, before it is
// first shown.

namespace qx14 {

// Ends the companion programs, then sets the caption from the image's version text.
void FormCreate();

inline const char kCaptionPrefix[] = "Прошивка версии ";
inline const char kCaptionSuffix[] = " для QX-14";

}  // namespace qx14
