// A string for passwords and answers: not copyable by accident, and wiped
// when it is destroyed.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string s) : value_(std::move(s)) {}
    SecretString(SecretString&& o) noexcept : value_(std::move(o.value_)) { o.wipe(); }
    SecretString& operator=(SecretString&& o) noexcept {
        if (this != &o) { wipe(); value_ = std::move(o.value_); o.wipe(); }
        return *this;
    }
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    ~SecretString() { wipe(); }

    [[nodiscard]] SecretString copy() const { return SecretString(value_); }
    [[nodiscard]] const std::string& str() const { return value_; }
    [[nodiscard]] std::string_view view() const { return value_; }

    void wipe() {
        // The whole buffer: a moved short string leaves its bytes behind.
        explicit_bzero(value_.data(), value_.capacity());
        value_.clear();
    }

private:
    std::string value_;
};
