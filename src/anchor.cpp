// Keeps every archive of the module non-empty while its units are added.
namespace vx {
[[maybe_unused]] static const int buildAnchor = 0;
}
