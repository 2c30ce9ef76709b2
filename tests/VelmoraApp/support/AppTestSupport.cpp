// Shared helpers of the app's test programs live beside this file.
namespace velmora::apptest {
int supportAnchor() { return 0; }
} // namespace velmora::apptest
