// Starts a program the way the system starts an extension: a process that outlives the caller,
// in a session of its own, with its standard streams on /dev/null, every signal at its default
// and unblocked, and no descriptor of the caller's. The arguments go to the program as they are
// (no shell). The process starts without a copy of the caller's memory map, which for a process
// with a user interface costs milliseconds (a fork, twice over for a detached start).
#pragma once

#include <sys/types.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

namespace kivo::platform {

// The id of the started process, or none (errno says why) when it could not be started, for
// instance when `program` is not an executable file. The process is the caller's child until
// the caller ends, and is collected as soon as it ends by a watcher that lives with the
// application object (or, without one, with `owner`): the process outlives whoever started it,
// as a system's extension outlives the application.
std::optional<pid_t> launchDetached(const QString& program, const QStringList& arguments,
                                    QObject* owner);

}  // namespace kivo::platform
