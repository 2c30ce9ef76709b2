// Anchors the app's library until its first view lands.
namespace velmora::app {
int appAnchor() { return 0; }
} // namespace velmora::app
