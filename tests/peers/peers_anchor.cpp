// Keeps the peers library non-empty before any peer exists.
namespace vedur_peers {
int anchor() { return 0; }
}  // namespace vedur_peers
