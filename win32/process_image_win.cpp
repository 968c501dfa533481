// Windows: a process runs one program for its whole life.
#include "win32/process_image.h"

namespace tavrel::platform {

uint64_t ProcessImageStamp(HANDLE) { return 0; }

ImageFile ProcessImageFile(HANDLE) { return ImageFile(); }

ImageFile ProcessImageFileAtHand(HANDLE) { return ImageFile(); }

bool DrawSecret(uint64_t (&)[2]) { return false; }

}  // namespace tavrel::platform
