#pragma once
// Result<T, E>: a value or an error, never both. The member names follow std::expected so
// the type can be swapped for it once every supported compiler has it.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

template <typename E>
struct Failure {
    E error;
};

// Spelled at the return site: `return base::fail(SetupError::offline());`
template <typename E>
Failure<std::decay_t<E>> fail(E&& error)
{
    return {std::forward<E>(error)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    template <typename F, typename = std::enable_if_t<std::is_convertible_v<F, E>>>
    Result(Failure<F> failure) : m_state(std::in_place_index<1>, std::move(failure.error))
    {
    }

    bool has_value() const { return m_state.index() == 0; }

    T& value() &
    {
        assert(has_value());
        return std::get<0>(m_state);
    }
    const T& value() const&
    {
        assert(has_value());
        return std::get<0>(m_state);
    }
    T&& value() &&
    {
        assert(has_value());
        return std::get<0>(std::move(m_state));
    }

    E& error() &
    {
        assert(!has_value());
        return std::get<1>(m_state);
    }
    const E& error() const&
    {
        assert(!has_value());
        return std::get<1>(m_state);
    }
    E&& error() &&
    {
        assert(!has_value());
        return std::get<1>(std::move(m_state));
    }

private:
    std::variant<T, E> m_state;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <typename F, typename = std::enable_if_t<std::is_convertible_v<F, E>>>
    Result(Failure<F> failure) : m_error(std::move(failure.error)), m_failed(true)
    {
    }

    bool has_value() const { return !m_failed; }
    void value() const { assert(has_value()); }

    E& error() &
    {
        assert(m_failed);
        return m_error;
    }
    const E& error() const&
    {
        assert(m_failed);
        return m_error;
    }
    E&& error() &&
    {
        assert(m_failed);
        return std::move(m_error);
    }

private:
    E m_error{};
    bool m_failed = false;
};

} // namespace base
