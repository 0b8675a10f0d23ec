// kvboot: the command-line companion of the window. It has no protocol code of its
// own: every command is a call into kv::board or kv::bootrom::AmlogicSoC, and its job is the
// arguments, the output and the exit status.
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <vector>

#include "bootrom/amlogic_soc.h"
#include "bootrom/ids.h"
#include "system/paths.h"
#include "system/stop.h"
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
                // Every command that talks to one board can be limited to it; serve
                // takes its ports with their images.
                if (qstrcmp(c.name, "list") != 0 && qstrcmp(c.name, "serve") != 0) c.options.push_back(port_option);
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
         "Every command but list and serve takes --port PATH (before or after the command):\n"
         "only the board at that USB port path.\n"
         "With more than one board attached, in any mode, every command but list and serve\n"
         "refuses unless --port names one.\n"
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

// An option as a user writes it: its long name, and its value's name if it takes one.
QString written(const QCommandLineOption& o) {
    QString name = o.names().last();
    name = (name.size() == 1 ? "-" : "--") + name;
    return o.valueName().isEmpty() ? name : name + " " + o.valueName();
}

// "--json, --port PATH and --help": what the command takes.
QString options_taken(const Command& c) {
    QStringList names;
    for (const QCommandLineOption& o : c.options) names << written(o);
    names << QStringLiteral("--help");
    const QString last = names.takeLast();
    return names.isEmpty() ? last : names.join(QStringLiteral(", ")) + " and " + last;
}

// The name an argument gives an option ("--port=X" and "-t": "port", "t"), empty for
// none.
QString option_name(const QString& arg) {
    if (!arg.startsWith('-') || arg == QLatin1String("-") || arg == QLatin1String("--")) return {};
    return arg.mid(arg.startsWith(QLatin1String("--")) ? 2 : 1).section('=', 0, 0);
}

const QCommandLineOption* option_of_any_command(const QString& name) {
    for (const Command& c : commands())
        for (const QCommandLineOption& o : c.options)
            if (o.names().contains(name)) return &o;
    return nullptr;
}

// The first argument that reads as an option the command does not take, up to "--".
QString unknown_option(const Command& c, const QStringList& args) {
    for (const QString& a : args) {
        if (a == QLatin1String("--")) break;
        const QString name = option_name(a);
        if (name.isEmpty() || name == QLatin1String("h") || name == QLatin1String("help")) continue;
        bool taken = false;
        for (const QCommandLineOption& o : c.options) taken = taken || o.names().contains(name);
        if (!taken) return a;
    }
    return {};
}

// The command line with the command's options first, then '--' and the rest.
QString with_options_ended(const Command& c, const QStringList& args) {
    QStringList options, rest;
    for (int i = 0; i < args.size(); ++i) {
        const QString name = option_name(args[i]);
        const QCommandLineOption* taken = nullptr;
        for (const QCommandLineOption& o : c.options)
            if (!name.isEmpty() && o.names().contains(name)) taken = &o;
        if (!taken) {
            if (args[i] != QLatin1String("--")) rest << args[i];
            continue;
        }
        options << args[i];
        if (!taken->valueName().isEmpty() && !args[i].contains('=') && i + 1 < args.size()) options << args[++i];
    }
    return (QStringList{QStringLiteral("kvboot"), QLatin1String(c.name)} + options + QStringList{"--"} + rest)
        .join(' ');
}

// What is wrong with an option the command does not take, and what it does take.
QString bad_option(const Command& c, const QString& arg, const QStringList& args) {
    const QString name = QLatin1String(c.name);
    if (option_of_any_command(option_name(arg)))
        return QStringLiteral("option '%1' is not valid for %2; %2 takes %3").arg(arg, name, options_taken(c));
    QString why = QStringLiteral("unknown option '%1'; %2 takes %3").arg(arg, name, options_taken(c));
    // A file name or a word that begins with '-' reads as an option.
    if (c.max_args != 0)
        why += QStringLiteral("; an argument that begins with '-' goes after '--', as in: %1")
                   .arg(with_options_ended(c, args));
    return why;
}

// --port before the command serves it as after it: "kvboot --port 1-4.2 status".
QStringList port_after_command(QStringList args) {
    QStringList port;
    int i = 1;
    while (i < args.size() && args[i].startsWith('-') && args[i] != QLatin1String("--")) {
        if (args[i] == QLatin1String("--port") && i + 1 < args.size()) {
            port << args.takeAt(i) << args.takeAt(i);
        } else if (args[i].startsWith(QLatin1String("--port="))) {
            port << args.takeAt(i);
        } else {
            ++i;
        }
    }
    // No command to give it to, or its help, which is the same for any board.
    if (i >= args.size() || args[i] == QLatin1String("--") || args[i] == QLatin1String("help")) return args;
    for (int k = 0; k < port.size(); ++k) args.insert(i + 1 + k, port[k]);
    return args;
}

// An option before the command that is no option of kvboot's own.
[[noreturn]] void bad_option_before_command(const QStringList& args) {
    QString arg, command = QStringLiteral("COMMAND");
    const QCommandLineOption* option = nullptr;
    for (int i = 1; i < args.size(); ++i) {
        const QString name = option_name(args[i]);
        if (name.isEmpty()) {
            if (args[i] != QLatin1String("--") && find_command(args[i])) command = args[i];
            break;
        }
        if (!arg.isEmpty() || name == QLatin1String("h") || name == QLatin1String("help") ||
            name == QLatin1String("v") || name == QLatin1String("version"))
            continue;
        arg = args[i];
        if (name == QLatin1String("port")) usage(QStringLiteral("--port needs a PATH"));
        option = option_of_any_command(name);
        // Its value goes with it.
        if (option && !option->valueName().isEmpty() && !arg.contains('=') && i + 1 < args.size())
            arg += ' ' + args[++i];
    }
    if (option) usage(QStringLiteral("option '%1' goes after the command, as in: kvboot %2 %1").arg(arg, command));
    usage(QStringLiteral("unknown option '%1'; before the command kvboot takes --help, --version and --port PATH")
              .arg(arg));
}

int dispatch(const QStringList& arguments) {
    QCommandLineParser top;
    top.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    const QCommandLineOption help({"h", "help"}, "Show the help.");
    const QCommandLineOption version({"v", "version"}, "Show the version.");
    top.addOption(help);
    top.addOption(version);
    const QStringList given = port_after_command(arguments);
    if (!top.parse(given)) {
        if (top.errorText().startsWith(QLatin1String("Unknown option"))) bad_option_before_command(given);
        usage(top.errorText());
    }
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
        const QString culprit = unknown_option(*c, sub.mid(1));
        if (why.startsWith(QLatin1String("Unknown option")) && !culprit.isEmpty())
            why = bad_option(*c, culprit, sub.mid(1));
        usage(QString("%1: %2").arg(QLatin1String(c->name), why));
    }
    if (parser.isSet(command_help_option)) {
        out_text(command_help(*c));
        return EXIT_OK;
    }
    // A bad --port is bad usage, told before anything is read or sent. (list has no
    // --port: asking its parser would print Qt's warning.)
    if (qstrcmp(c->name, "list") != 0 && qstrcmp(c->name, "serve") != 0 && parser.isSet(port_option)) port_of(parser);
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
    kv::system::set_basedir(QCoreApplication::applicationDirPath());
    const std::string stop_handlers = kv::system::install_stop_handlers();
    using namespace kv::cli;
    if (!stop_handlers.empty()) err(QString::fromStdString(stop_handlers));
    // After a stop signal, whatever the command did last (a probe that gave up, a
    // failure it caused) gives way to the one line that names the signal.
    auto stopped = [] {
        const int signal = kv::system::stop_signal();
        err(QStringLiteral("stopped by %1").arg(QLatin1String(kv::system::signal_name(signal))));
        return 128 + signal;
    };
    try {
        const int status = dispatch(QCoreApplication::arguments());
        if (kv::system::stop_signal()) return stopped();
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) throw_write_error();
        return status;
    } catch (const UsageError& e) {
        err(QString::fromUtf8(e.what()));
        fputs("Try 'kvboot --help'.\n", stderr);
        return EXIT_USAGE;
    } catch (const std::exception& e) {
        if (kv::system::stop_signal()) return stopped();
        const QString what = QString::fromUtf8(e.what());
        err(what);
        if (dynamic_cast<const kv::bootrom::DeviceNotFound*>(&e))
            err(QString("no board in Maskrom mode (USB %1:%2) was found: hold the board's USB boot key down while "
                        "you power it on, then try again ('kvboot wait maskrom' waits for it)")
                    .arg(kv::bootrom::ids::ROM_VID, 4, 16, QChar('0'))
                    .arg(kv::bootrom::ids::ROM_PID, 4, 16, QChar('0')));
        return EXIT_FAILED;
    }
}
