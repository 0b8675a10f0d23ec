// The upload's progress as lines, one at a time, for the tests that compare them
// with the window's log.
#pragma once

#include <QString>

#include <functional>
#include <utility>

#include "upload/upload.h"

namespace kv::uptest {

inline kv::board::UploadListener each_line(std::function<void(const QString& line)> consumer) {
    return [consumer = std::move(consumer)](const kv::board::UploadEvent& event) {
        for (const QString& line : kv::board::lines_of(event)) consumer(line);
    };
}

}  // namespace kv::uptest
