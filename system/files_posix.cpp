/*
 * Answers from isatty and stat, so a symbolic link is judged by what it points to.
 */
#include "system/files.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace kv::system {

bool is_terminal(FILE* stream) { return isatty(fileno(stream)) == 1; }

const char* non_regular_kind(const QString& path) {
    struct stat st {};
    // Any failed stat gives null, the same answer as for a regular file.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
    return S_ISDIR(st.st_mode)    ? "a folder"
           : S_ISCHR(st.st_mode)  ? "a character device"
           : S_ISBLK(st.st_mode)  ? "a block device"
           : S_ISFIFO(st.st_mode) ? "a FIFO"
                                  : "a socket";
}

}  // namespace kv::system
