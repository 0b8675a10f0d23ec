// kvboot: the command-line companion of the window. It has no protocol code of its
// own: every command is a call into kv::board or kv::AmlogicSoC, and its job is the
// arguments, the output and the exit status.
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <vector>

#include "board/stop.h"
#include "board/tools.h"
#include "cli/args.h"
#include "cli/common.h"
#include "cli/port.h"

namespace kv::cli {
namespace {

const std::vector<Command>& commands() {
    static const std::vector<Command> table = [] {
        std::vector<Command> all;
        for (auto group : {state_group, upload_group, erase_group, memory_group})
            for (Command& c : group()) {
                // Every command that talks to a board can be limited to one.
                if (qstrcmp(c.name, "list") != 0) c.options.push_back(port_option);
                all.push_back(std::move(c));
            }
        return all;
    }();
    return table;
}

const Command* find_command(const QString& name) {
    for (const Command& c : commands())
        if (name == QLatin1String(c.name)) return &c;
    return nullptr;
}

QString usage_line(const Command& c) {
    QString s = QStringLiteral("kvboot ") + c.name;
    if (*c.synopsis) s += QStringLiteral(" ") + c.synopsis;
    return s;
}

QString main_help() {
    QString h =
        "Usage: kvboot COMMAND [ARGS...]\n"
        "       kvboot COMMAND --help | --help | --version\n"
        "\n"
        "The command-line companion of KV USB Boot Helper, for the Vesk board on USB.\n";
    const char* group = "";
    for (const Command& c : commands()) {
        if (qstrcmp(group, c.group) != 0) {
            group = c.group;
            h += QStringLiteral("\n%1:\n").arg(QLatin1String(group));
        }
        const QString left = QString(c.name) + (*c.synopsis ? QStringLiteral(" ") + c.synopsis : QString());
        if (left.size() > 26)
            h += QStringLiteral("  %1\n  %2 %3\n").arg(left, QString(26, ' '), QLatin1String(c.summary));
        else
            h += QStringLiteral("  %1 %2\n").arg(left, -26).arg(QLatin1String(c.summary));
    }
    h += "\n"
         "Numbers are decimal or 0x-hex; addresses and values are 32 bits wide.\n"
         "Memory, register, boot ROM and BL2 commands talk to the board in Maskrom mode.\n"
         "Every command but list takes --port PATH: only the board at that USB port path.\n"
         "Without it, run and the Maskrom commands refuse to choose among several boards.\n"
         "\n"
         "Exit status: 0 success, 1 the operation failed, 2 bad usage.\n"
         "\n"
         "Environment:\n"
         "  KVBOOT_BL2_PAUSE_MS  testing aid: the pause between starting BL2 and its first\n"
         "                       request, in ms (default 2000)\n";
    return h;
}

QString command_help(const Command& c) {
    QString h = QStringLiteral("Usage: %1\n\n%2\n").arg(usage_line(c), QLatin1String(c.summary));
    if (*c.details) h += QStringLiteral("%1\n").arg(QLatin1String(c.details));
    h += "\nOptions:\n";
    std::vector<QCommandLineOption> opts = c.options;
    opts.emplace_back(QStringList{"h", "help"}, "Show this help.");
    for (const QCommandLineOption& o : opts) {
        QStringList names;
        for (const QString& n : o.names()) names << (n.size() == 1 ? "-" + n : "--" + n);
        QString left = names.join(", ");
        if (!o.valueName().isEmpty()) left += " " + o.valueName();
        h += QStringLiteral("  %1 %2\n").arg(left, -20).arg(o.description());
    }
    return h;
}

[[noreturn]] void usage(const QString& msg) { throw UsageError(msg.toStdString()); }

int dispatch(const QStringList& arguments) {
    QCommandLineParser top;
    top.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    const QCommandLineOption help({"h", "help"}, "Show the help.");
    const QCommandLineOption version({"v", "version"}, "Show the version.");
    top.addOption(help);
    top.addOption(version);
    if (!top.parse(arguments)) usage(top.errorText());
    QStringList rest = top.positionalArguments();
    if (top.isSet(help) || (!rest.isEmpty() && rest[0] == "help" && rest.size() == 1)) {
        out_text(main_help());
        return EXIT_OK;
    }
    if (top.isSet(version)) {
        out(QStringLiteral("kvboot " KV_VERSION));
        return EXIT_OK;
    }
    if (rest.isEmpty()) usage("no command given");
    if (rest[0] == "help") rest = QStringList{rest[1], "--help"};

    const Command* c = find_command(rest[0]);
    if (!c) usage(QString("unknown command '%1'").arg(rest[0]));

    QCommandLineParser parser;
    for (const QCommandLineOption& o : c->options) parser.addOption(o);
    const QCommandLineOption command_help_option({"h", "help"}, "Show this help.");
    parser.addOption(command_help_option);
    QStringList sub = rest;
    sub[0] = QStringLiteral("kvboot ") + c->name;
    if (!parser.parse(sub)) {
        QString why = parser.errorText();
        // A file name that begins with '-' reads as options; '--' ends them.
        if (why.startsWith(QLatin1String("Unknown option"))) {
            QStringList known = command_help_option.names();
            for (const QCommandLineOption& o : c->options) known += o.names();
            QString culprit = QStringLiteral("-FILE");  // not found: the parser's own reading
            for (const QString& a : sub.mid(1)) {
                const QString name = a.mid(a.startsWith(QLatin1String("--")) ? 2 : 1).section('=', 0, 0);
                if (a.startsWith('-') && a != QLatin1String("--") && !known.contains(name)) {
                    culprit = a;
                    break;
                }
            }
            why += QStringLiteral(" (an argument that begins with '-', such as %1, goes after '--')").arg(culprit);
        }
        usage(QString("%1: %2").arg(QLatin1String(c->name), why));
    }
    if (parser.isSet(command_help_option)) {
        out_text(command_help(*c));
        return EXIT_OK;
    }
    // A bad --port is bad usage, told before anything is read or sent. (list has no
    // --port: asking its parser would print Qt's warning.)
    if (qstrcmp(c->name, "list") != 0 && parser.isSet(port_option)) port_of(parser);
    const QStringList args = parser.positionalArguments();
    if (args.size() < c->min_args || (c->max_args >= 0 && args.size() > c->max_args))
        usage(QString("%1: %2 arguments; usage: %3")
                  .arg(QLatin1String(c->name), QLatin1String(args.size() < c->min_args ? "missing" : "too many"),
                       usage_line(*c)));
    return c->run(Invocation{args, parser});
}

}  // namespace
}  // namespace kv::cli

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kvboot"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KV_VERSION));
    kv::board::set_basedir(QCoreApplication::applicationDirPath());
    kv::board::install_stop_handlers();
    using namespace kv::cli;
    // After a stop signal, whatever the command did last (a probe that gave up, a
    // failure it caused) gives way to the one line that names the signal.
    auto stopped = [] {
        const int signal = kv::board::stop_signal();
        err(QStringLiteral("stopped by %1").arg(QLatin1String(kv::board::signal_name(signal))));
        return 128 + signal;
    };
    try {
        const int status = dispatch(QCoreApplication::arguments());
        if (kv::board::stop_signal()) return stopped();
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) throw_write_error();
        return status;
    } catch (const UsageError& e) {
        err(QString::fromUtf8(e.what()));
        fputs("Try 'kvboot --help'.\n", stderr);
        return EXIT_USAGE;
    } catch (const std::exception& e) {
        if (kv::board::stop_signal()) return stopped();
        const QString what = QString::fromUtf8(e.what());
        err(what);
        if (what == QLatin1String("Device not found"))
            err("no board in Maskrom mode (USB 1b8e:c003) was found: hold the board's USB boot key down while "
                "you power it on, then try again ('kvboot wait maskrom' waits for it)");
        return EXIT_FAILED;
    }
}
