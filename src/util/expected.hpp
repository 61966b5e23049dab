// Errors as values. Under g++ 12 in C++23 mode this is std::expected; clang 14 (the fuzz
// build) ships without it, so a small stand-in with the same surface serves there. Only the
// members the code base uses are provided.
#pragma once

#if __has_include(<expected>) && defined(__cpp_concepts) && __cpp_concepts >= 202002L
#include <expected>
namespace lmv {
using std::expected;
using std::unexpected;
}  // namespace lmv
#else
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace lmv {

// Marks a value as an error, so that an expected whose value and error types are the same can tell
// which one it is given.
template <class E>
class unexpected {
public:
    explicit unexpected(E e) : e_(std::move(e)) {}
    E& error() & { return e_; }
    const E& error() const& { return e_; }
    E&& error() && { return std::move(e_); }

private:
    E e_;
};
// Lets the error type be deduced from the constructor's argument.
template <class E>
unexpected(E) -> unexpected<E>;

// Holds either a value or an error in a variant. Asking for the one it does not hold throws
// std::bad_variant_access, so callers test first.
template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;
    expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    // Builds the value by index, not by type, since T and E may both be std::string. The
    // constraint excludes expected itself, so copying a non-const expected still reaches the copy
    // constructor.
    template <class U = T>
        requires std::is_constructible_v<T, U&&> &&
                 (!std::is_same_v<std::remove_cvref_t<U>, expected>)
    expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    // Implicit, so a function can return fail(...) directly whatever its value type.
    template <class G>
    expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
    template <class G>
    expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

    bool has_value() const { return v_.index() == 0; }
    // Tells whether a value is present, not what it is: a Result<bool> holding false still tests
    // true.
    explicit operator bool() const { return has_value(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    T&& operator*() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }
    // Copies the held value; the fallback is converted to T only when there is an error.
    template <class U>
    T value_or(U&& d) const& { return has_value() ? value() : static_cast<T>(std::forward<U>(d)); }

private:
    std::variant<T, E> v_;
};

// With no value to store, a flag tells success from failure. E must be default-constructible,
// because an error object exists even on success.
template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;
    expected() = default;
    template <class G>
    expected(const unexpected<G>& u) : e_(u.error()), ok_(false) {}
    template <class G>
    expected(unexpected<G>&& u) : e_(std::move(u).error()), ok_(false) {}
    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    // Checked by assert alone, so a build with NDEBUG does nothing here.
    void value() const { assert(ok_); }
    void operator*() const {}
    E& error() & { return e_; }
    const E& error() const& { return e_; }
    E&& error() && { return std::move(e_); }

private:
    E e_{};
    bool ok_ = true;
};

}  // namespace lmv
#endif

#include <string>
namespace lmv {
// The common case: a value or the user-facing error text.
template <class T>
using Result = expected<T, std::string>;
using Status = expected<void, std::string>;

// Fits any Result or Status through their converting constructors.
inline unexpected<std::string> fail(std::string text) { return unexpected<std::string>(std::move(text)); }
}  // namespace lmv

// Pass an error up: `LMV_TRY(auto v, compute());` or `LMV_TRY_VOID(step());`
#define LMV_CAT2(a, b) a##b
// The extra step expands __LINE__ before pasting; with ## applied directly, the name would contain
// the word __LINE__ itself.
#define LMV_CAT(a, b) LMV_CAT2(a, b)
// Expands to several statements so that `decl` stays visible to the lines after it. It therefore
// needs a braced block, not the bare body of an if, and two uses on one line would declare the
// same name. The error is wrapped anew because the caller's value type may differ.
#define LMV_TRY(decl, expr)                                                                  \
    auto LMV_CAT(lmv_res_, __LINE__) = (expr);                                               \
    if (!LMV_CAT(lmv_res_, __LINE__)) return ::lmv::fail(std::move(LMV_CAT(lmv_res_, __LINE__)).error()); \
    decl = std::move(*LMV_CAT(lmv_res_, __LINE__))
// The do-while makes this a single statement and keeps its variable local, so it can stand under
// an if without braces.
#define LMV_TRY_VOID(expr)                                                                   \
    do {                                                                                     \
        auto lmv_res_v = (expr);                                                             \
        if (!lmv_res_v) return ::lmv::fail(std::move(lmv_res_v).error());                    \
    } while (0)
