// A stand-in SDK library that loads but exports nothing: every entry the bridge resolves falls
// back to its fallback class's answer.
namespace {
[[maybe_unused]] int loaded = 1;
}
