// Serving a rack: every board that is in Maskrom mode, or comes into it, is booted
// once per appearance, several at once.
#pragma once

#include <QString>

#include <functional>
#include <map>

#include "upload/upload.h"

namespace kv::board {

// One boot's end.
struct Boot {
    QString port;
    bool booted = false;
    unsigned requests = 0;  // BL2's requests served
    double seconds = 0;
    QString error;  // why it failed
};

struct ServeOptions {
    QString image;                     // for every board; empty: only the ports of `images`
    std::map<QString, QString> images;  // port -> the image of the board there
    unsigned count = 0;                // end after this many boots; 0: until stopped
    upload::UploadOptions upload;              // upload.connect is not used: each board is its port's
};

struct ServeTold {
    std::function<void(const Boot&)> ended;
    // A board at a port that no image is for; once per appearance.
    std::function<void(const QString& port)> no_image;
};

// Serves until `count` boots have ended or a stop signal comes. A board is one
// appearance of the boot ROM at a port: one that stays there after its boot, booted
// or failed, is not booted again until it has left and come back. Each boot is a
// thread of its own, which claims its board's interface as any program does. On a
// stop signal every boot under way ends between two transfers, is told, and
// Stopped is thrown. Throws usb::Error when USB cannot be scanned at all.
void serve(const ServeOptions& options, const ServeTold& told);

}  // namespace kv::board
