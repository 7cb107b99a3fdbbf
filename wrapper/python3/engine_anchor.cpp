// Keeps the engine object library non-empty while all engine code is header-only.
namespace dravik { int engine_anchor = 0; }
