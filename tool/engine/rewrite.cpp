#include "rewrite.h"

namespace mp4 {

// Placeholder so the command line can link while the engine is written.
Summary Rewrite(int, int, const Options &, const Progress &)
{
    throw Error(ErrorKind::Unsupported, "the rewrite engine is not built yet");
}

}  // namespace mp4
