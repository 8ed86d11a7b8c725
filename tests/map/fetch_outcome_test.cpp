/*
 * Checks what a copied fetch outcome shares with its source, and that asking for the side it does
 * not hold throws.
 */
#include "inflight/map/fetch_outcome.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

namespace inflight {
namespace {

struct Error {
    std::string text;
};

TEST(FetchOutcome, CopyingCopiesTheBytesButSharesTheError) {
    const auto ok = FetchOutcome<Error>::success(Bytes{1, 2, 3});
    const FetchOutcome<Error> ok_copy = ok;
    EXPECT_TRUE(ok_copy.is_ok());
    EXPECT_FALSE(ok_copy.is_err());
    EXPECT_EQ(ok_copy.bytes(), (Bytes{1, 2, 3}));
    // Equal contents at a different address prove that the copy has its own buffer.
    EXPECT_NE(ok_copy.bytes().data(), ok.bytes().data());

    const auto failed = FetchOutcome<Error>::failure(std::make_shared<const Error>(Error{"x"}));
    const FetchOutcome<Error> failed_copy = failed;
    EXPECT_TRUE(failed_copy.is_err());
    // Comparing raw pointers shows one shared error object, not two equal ones.
    EXPECT_EQ(failed_copy.error().get(), failed.error().get());
    EXPECT_THROW((void)failed_copy.bytes(), std::bad_variant_access);
    EXPECT_THROW((void)ok.error(), std::bad_variant_access);
}

}  // namespace
}  // namespace inflight
