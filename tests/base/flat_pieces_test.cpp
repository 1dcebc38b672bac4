// The flat reader over a text that comes in pieces reads what it reads over the whole text: the
// same records, the same faults, wherever the pieces are cut (inside keys, escapes, numbers and
// the white space after the document).
#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <vector>

#include "base/flat_json_reader.hpp"

namespace vx::flat {
namespace {

constexpr std::array<Field, 1> kTop{{{"savedAt", Kind::integer, false}}};
// The position of an entry here is the number that Recorder::field gets back as f, so reordering
// the entries changes which key is printed for a value.
constexpr std::array<Field, 4> kRecord{{
    {"id", Kind::integer, false},
    {"name", Kind::string, true},
    {"speed", Kind::number, true},
    {"tags", Kind::string_list, true},
}};

// Writes everything it is told as one line per record.
struct Recorder {
    static constexpr std::string_view array_key = "rows";
    std::span<const Field> top_fields() const { return kTop; }
    std::span<const Field> record_fields() const { return kRecord; }
    // Prints only the integer member of the scalar, which is enough while the single top field is
    // of the integer kind. Another kind in kTop would need the switch that field() has.
    void top(int, const Scalar& v) { out += "top " + std::to_string(v.i) + "\n"; }
    void begin_record() { out += "{"; }
    // Brackets around each item keep the item boundaries visible: "x" and "y z" print as [x][y z],
    // so an item split or joined at a cut would change the text.
    void list_item(int, std::string_view s) { out += "[" + std::string(s) + "]"; }
    void field(int f, const Scalar& v) {
        out += std::string(kRecord[static_cast<std::size_t>(f)].key) + "=";
        switch (v.type) {
            case Scalar::Type::integer: out += std::to_string(v.i); break;
            case Scalar::Type::number: out += std::to_string(v.d); break;
            case Scalar::Type::string: out += "'" + std::string(v.s) + "'"; break;
            case Scalar::Type::null: out += "null"; break;
            default: out += "?"; break;
        }
        out += ";";
    }
    std::string end_record() {
        out += "}\n";
        return {};
    }
    std::string out;
};

// On a fault only the error text is compared. Records that reached the recorder before the fault
// are left out of the outcome.
std::string outcome(const Result<void>& r, const Recorder& rec) { return r ? "ok\n" + rec.out : "error: " + r.error(); }

TEST(FlatPieces, ReadsAsTheWholeTextWhereverItIsCut) {
    // The texts cover escapes, null, an exponent, an id too large for 32 bits, the top field after
    // the rows, trailing white space, and faults such as trailing text, a fraction for an integer,
    // an open string, a missing brace and empty input.
    const std::vector<std::string> texts = {
        R"({"savedAt":17,"rows":[{"id":1,"name":"A\u00e9\"b\\","speed":12.25,"tags":["x","y z"]},{"id":-2,"name":null,"speed":1e3}]})",
        "{\"savedAt\":1,\"rows\":[]}  \n\t ",
        R"({"rows":[{"id":12345678901234}],"savedAt":99})",
        R"({"savedAt":1,"rows":[]} x)",
        R"({"savedAt":1,"rows":[{"id":1.5}]})",
        R"({"savedAt":1,"rows":[{"id":1,"name":"unterminated)",
        R"({"savedAt":1,"rows":[{"id":1}])",
        R"({"savedAt":1,"rows":[{"id":1}]}{})",
        "",
        "   ",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        Recorder whole;
        // The reading in one go is the reference. The recorder is passed by reference and read()
        // finishes before outcome() runs, so outcome() sees the filled text.
        const std::string expected = outcome(read(text, whole), whole);
        // Size 1 puts a cut between every two bytes, and 4096 is longer than any of the texts. The
        // sizes between them move the cuts to different places within keys, numbers and escapes.
        for (const std::size_t piece : {1u, 2u, 3u, 5u, 8u, 13u, 64u, 4096u}) {
            SCOPED_TRACE(piece);
            Recorder pieces;
            std::size_t at = 0;
            auto r = read_pieces(
                [&](std::span<char> into) {
                    // Copies no more than the space offered or the text left. Once the text is
                    // used up n is 0, which is how the source tells the reader that nothing
                    // follows.
                    const std::size_t n = std::min(into.size(), text.size() - at);
                    std::copy_n(text.data() + at, n, into.data());
                    at += n;
                    return n;
                },
                pieces, piece);
            EXPECT_EQ(outcome(r, pieces), expected);
        }
    }
}

}  // namespace
}  // namespace vx::flat
