/*
 * Implements the inhibitor with one synchronous D-Bus call that yields a file descriptor. hold()
 * keeps it in fd_, and release() or the destructor closes it; fd_ >= 0 means the lock is held,
 * which makes repeated calls harmless. Nothing here is guarded by a mutex, so calls on one object
 * must not overlap.
 */
#include "platform/sleep_inhibitor.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vx::platform {
namespace {

class LogindInhibitor final : public SleepInhibitor {
public:
    ~LogindInhibitor() override {
        if (fd_ >= 0) ::close(fd_);
    }

    Result<void> hold() override {
        if (fd_ >= 0) return ok();
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!bus) return fail(error);
        GUnixFDList* fds = nullptr;
        // Blocks the caller for up to 5000 ms. The reply carries just an index; the descriptor
        // itself arrives in fds.
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
            bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
            g_variant_new("(ssss)", "sleep:idle", "Vantorix", "A recording is running", "block"),
            G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
        g_object_unref(bus);
        if (!reply) return fail(error);
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        g_variant_unref(reply);
        int fd = -1;
        if (fds) {
            fd = g_unix_fd_list_get(fds, index, &error);  // a duplicate that we own
            g_object_unref(fds);
        }
        // error is still null when the reply came without a descriptor list.
        if (fd < 0) return error ? fail(error) : err("logind returned no inhibitor descriptor");
        fd_ = fd;
        return ok();
    }

    Result<void> release() override {
        if (fd_ < 0) return ok();
        const int rc = ::close(fd_);
        // Cleared even when close fails, because a second close could hit a reused number.
        fd_ = -1;
        if (rc != 0) return err(std::strerror(errno));
        return ok();
    }

private:
    // Takes ownership of error, copying its text before freeing it.
    static Result<void> fail(GError* error) {
        std::string text = error && error->message ? error->message : "unknown D-Bus error";
        if (error) g_error_free(error);
        return err(std::move(text));
    }
    int fd_ = -1;
};

}  // namespace

std::unique_ptr<SleepInhibitor> make_logind_inhibitor() { return std::make_unique<LogindInhibitor>(); }

}  // namespace vx::platform
