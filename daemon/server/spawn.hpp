// Every detached task gets a completion that reports an exception escaping
// it, so no task fails without a trace.
#pragma once

#include "base/log.hpp"

#include <exception>
#include <string_view>

inline auto log_failure(std::string_view task) {
    return [task](const std::exception_ptr& e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            slog::error(slog::Target::Server, "server: {} failed: {}", task, ex.what());
        } catch (...) {
            slog::error(slog::Target::Server, "server: {} failed", task);
        }
    };
}
