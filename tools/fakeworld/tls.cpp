/*
 * Builds one test PKI on first use and shares it afterwards.
 */
#include "service.hpp"

namespace fakeworld {

const vx::test::TestPki& stand_in_pki() {
    static const vx::test::TestPki pki = vx::test::make_test_pki("fakeworld root");
    return pki;
}

}  // namespace fakeworld
