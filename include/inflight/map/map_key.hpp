#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace inflight {

/// How a map looks its keys up: calls pass a `KeyView<Key>::type`, and an entry's key is built
/// from that view only when the call starts a fetch, so a call that joins copies no key. The
/// default view of a key is the key itself; `std::string` is viewed as `std::string_view`.
/// Specialise it for a key of your own with a cheaper view:
///
///     template <> struct inflight::KeyView<Route> {
///         using type = RouteView;  // equality-comparable; Route is constructible from it
///         static RouteView of(const Route& key) noexcept { return key.view(); }
///     };
template <class Key>
struct KeyView {
    using type = Key;
    static const Key& of(const Key& key) noexcept { return key; }
};

template <>
struct KeyView<std::string> {
    using type = std::string_view;
    static std::string_view of(const std::string& key) noexcept { return key; }
};

template <class Key>
using key_view_t = typename KeyView<Key>::type;

/// The default hash of every map: SipHash, keyed with a key drawn at random per map, over the
/// bytes of the key's view. It takes views that are `std::string_view` or whose bytes are their
/// value (`std::has_unique_object_representations_v`: integers, enums, structs of those without
/// padding). Because nobody outside the map knows its key, nobody can choose keys that collide.
struct KeyedHash {};

/// A view that KeyedHash hashes by its bytes.
template <class View>
concept KeyedHashable =
    std::same_as<View, std::string_view> || std::has_unique_object_representations_v<View>;

/// A map's hash: KeyedHash, or a user's: default-constructible, called on a `const View&`, and
/// returning a `std::size_t` (which the map mixes before it picks a shard and a bucket). A
/// user's hash gives up the keyed hash's protection: whoever can predict it can send keys that
/// all collide.
template <class Hash, class View>
concept MapHash =
    (std::same_as<Hash, KeyedHash> && KeyedHashable<View>) ||
    (std::default_initializable<Hash> &&
     std::convertible_to<std::invoke_result_t<const Hash&, const View&>, std::size_t>);

/// A type that can key a map with `Hash`: its view compares with `==`, and the key is copyable
/// and built from its view.
template <class Key, class Hash = KeyedHash>
concept MapKey =
    std::equality_comparable<key_view_t<Key>> && std::constructible_from<Key, key_view_t<Key>> &&
    std::copy_constructible<Key> && MapHash<Hash, key_view_t<Key>>;

}  // namespace inflight
