// A look at a chosen image file without reading it: whether read_image (upload/image.h)
// will refuse it, so that a bad pick is told when it is made, not only at Run.
#pragma once

#include <QString>

#include <cstdint>

#include "upload/image.h"

namespace kv::upload {

// read_image's message for a file that is not a regular file, is empty or is larger
// than max_bytes, or aml_flash's for a size the boot ROM cannot take, as they will be
// when Run reads the file; empty when the file passes those checks or cannot be
// looked at (Run then says why it cannot be read).
QString image_refusal(const QString& path, int64_t max_bytes = MAX_IMAGE_BYTES);

}  // namespace kv::upload
