// Anchors the window-side library so it exists before its first service lands.
namespace velmora::widgets {
int libraryAnchor() { return 0; }
} // namespace velmora::widgets
