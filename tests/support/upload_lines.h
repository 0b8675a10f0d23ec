// The upload's progress as lines, one at a time, for the tests that compare them
// with the window's log.
#pragma once

#include <QString>

#include <functional>
#include <utility>

#include "upload/upload.h"

namespace kv::uptest {

inline kv::upload::UploadListener each_line(std::function<void(const QString& line)> consumer) {
    return [consumer = std::move(consumer)](const kv::upload::UploadEvent& event) {
        for (const QString& line : kv::upload::lines_of(event)) consumer(line);
    };
}

}  // namespace kv::uptest
