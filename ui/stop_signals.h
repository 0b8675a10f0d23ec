// The window's end on SIGINT, SIGTERM and SIGHUP: the event loop ends, a running
// action ends at its next step (its tool is ended, the board's interface released),
// and main prints one line that names the signal.
#pragma once

class QObject;

namespace kv::ui {

// Installs the handlers and ends the event loop of the program when one arrives;
// the watch lives as long as context.
void end_loop_on_stop_signal(QObject* context);

// What main returns: loop_status, or 128 + N after signal N (then with its line on
// standard error).
int exit_status(int loop_status);

}  // namespace kv::ui
