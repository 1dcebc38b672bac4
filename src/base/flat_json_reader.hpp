// A strict one-pass reader for documents shaped as an object holding one array of flat records
// (the aggregators' answers, the last-seen store). It is driven by Boost.JSON's SAX parser so that
// a large answer is decoded without building a DOM, and so that what the DOM would hide is caught:
// a key given twice in a record, a value of the wrong type. Unknown keys are skipped whatever they
// hold. Include only from the .cpp files that decode such documents.
#pragma once
#include <boost/json/basic_parser_impl.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/decode.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace vx::flat {

// Decides which values a field accepts. A number field takes whole numbers too, while an integer
// field goes by the form in the text: 5 passes, but 5.0 arrives as a double and is refused.
enum class Kind : std::uint8_t {
    string,       // a JSON string
    number,       // any JSON number
    integer,      // a whole number that fits a signed 64-bit integer
    boolean,
    string_list,  // an array of strings
    any,          // any value; containers are reported as such and skipped
};

// One key the sink wants; its position in the span is the index handed back to the sink. A key
// that is missing altogether raises no error in this reader, whatever nullable says. A sink that
// needs a field checks for it in end_record, and for the array or a top field after the read.
struct Field {
    std::string_view key;
    Kind kind;
    bool nullable;  // null reads as absent; otherwise null is a wrong type
};

// One value on its way to the sink. An integer sets both i and d, so a sink can read d for a
// number field whichever form the value had; beyond 2^53 d may be rounded.
struct Scalar {
    enum class Type : std::uint8_t { null, boolean, integer, number, string, container } type = Type::null;
    bool b = false;
    std::int64_t i = 0;
    double d = 0;
    // Points into the parser's input or the handler's buffer and holds only during the call, so a
    // sink that keeps the text must copy it.
    std::string_view s;
};

// The reader's limits; strings of records longer than max_kept_string are cut (the sink sees a
// prefix), which is harmless because every kept text is shortened further by the sink.
struct Limits {
    // Enforced by the parser itself, so it also bounds the nesting inside skipped values.
    std::size_t max_depth = 128;
    std::size_t max_kept_string = 4096;
};

// Sink requirements:
//   static constexpr std::string_view array_key;
//   std::span<const Field> top_fields() / record_fields();   (at most 64 each)
//   void top(int field, const Scalar&);
//   void begin_record();
//   void field(int field, const Scalar&);       // already checked against the field's kind
//   void list_item(int field, std::string_view); // one element of a string_list field
//   std::string end_record();                   // a non-empty text fails the document
template <class Sink>
class Handler : public json::UnboundedHandler {
public:

    Handler(Sink& sink, Limits limits) : sink_(sink), limits_(limits) {}

    std::string& failure() { return failure_; }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    bool on_object_begin(boost::system::error_code& ec) {
        // Inside a skipped value only the depth is tracked. For an unknown key holding {"a":[1]},
        // skip_ goes 1, 2, 1, 0, and at 0 the reader moves on to the next key.
        if (skip_) return ++skip_, true;
        switch (at_) {
            case At::start: at_ = At::top_key; return true;
            case At::top_value:
                if (top_is_array_) return fail(ec, type_error(container("map"), "a sequence"));
                if (field_ >= 0) return fail(ec, top_type_error(container("map")));
                skip_ = 1;
                return true;
            case At::array_item:
                at_ = At::record_key;
                // Duplicates are judged within one record, so the marks start afresh with each.
                seen_ = 0;
                sink_.begin_record();
                return true;
            case At::record_value: return record_container("map", ec);
            case At::list_item: return fail(ec, list_error(container("map")));
            default: return true;
        }
    }

    bool on_object_end(std::size_t, boost::system::error_code& ec) {
        if (skip_) return end_skip();
        if (at_ == At::record_key) {
            at_ = At::array_item;
            // Counted before end_record is called, so the message below takes one off to name the
            // record just closed; the first is 0.
            ++record_;
            std::string e = sink_.end_record();
            if (!e.empty()) return fail(ec, fmt::format("{}[{}]: {}", Sink::array_key, record_ - 1, e));
            return true;
        }
        if (at_ == At::top_key) {
            at_ = At::done;
            return true;
        }
        return true;
    }

    bool on_array_begin(boost::system::error_code& ec) {
        if (skip_) return ++skip_, true;
        switch (at_) {
            case At::start: return fail(ec, type_error("sequence", "a map"));
            case At::top_value:
                if (top_is_array_) {
                    at_ = At::array_item;
                    return true;
                }
                if (field_ >= 0) return fail(ec, top_type_error(container("sequence")));
                skip_ = 1;
                return true;
            case At::array_item: return fail(ec, record_error(container("sequence")));
            case At::record_value:
                if (field_ >= 0 && fields_[field_].kind == Kind::string_list) {
                    // The list is not announced to the sink, which sees one list_item call per
                    // element. An empty list therefore looks the same to it as a missing key.
                    at_ = At::list_item;
                    return true;
                }
                return record_container("sequence", ec);
            case At::list_item: return fail(ec, list_error(container("sequence")));
            default: return true;
        }
    }

    bool on_array_end(std::size_t, boost::system::error_code&) {
        if (skip_) return end_skip();
        // More top-level keys may follow the record array, so a sink cannot count on having the
        // top values before the records arrive.
        if (at_ == At::array_item) at_ = At::top_key;
        else if (at_ == At::list_item) at_ = At::record_key;
        return true;
    }

    // A key may come in parts, for instance when it straddles two input pieces: with "sp" at the
    // end of one and "eed" in the next, buf_ holds "sp" until on_key brings the rest.
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        if (!skip_) append(s, 256);
        return true;
    }

    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        if (skip_) return true;
        // key may be a view of buf_, which is why buf_ is cleared only after the key has been
        // matched and any error text built.
        std::string_view key = take(s, 256);
        if (at_ == At::top_key) {
            at_ = At::top_value;
            top_is_array_ = key == Sink::array_key;
            field_ = top_is_array_ ? -1 : find(sink_.top_fields(), key);
            // The array key has no field index, so bit 63 marks it in top_seen_, and a second
            // array is refused like a repeated field.
            const int bit = top_is_array_ ? 63 : field_;
            if (bit >= 0) {
                if (top_seen_ & (1ull << bit)) return fail(ec, decode_dup(key));
                top_seen_ |= 1ull << bit;
            }
        } else if (at_ == At::record_key) {
            at_ = At::record_value;
            fields_ = sink_.record_fields();
            field_ = find(fields_, key);
            // Unknown keys get no mark, so a repeated unknown key passes like any other skipped
            // one.
            if (field_ >= 0) {
                if (seen_ & (1ull << field_))
                    return fail(ec, fmt::format("{}[{}]: {}", Sink::array_key, record_, decode_dup(key)));
                seen_ |= 1ull << field_;
            }
        }
        buf_.clear();
        return true;
    }

    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        if (!skip_ && wants_text()) append(s, limits_.max_kept_string);
        return true;
    }

    bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        if (skip_) return true;
        // The text of an unwanted value is not kept, but scalar must still run, because it moves
        // at_ on to the next key.
        if (!wants_text()) {
            buf_.clear();
            return scalar(Scalar{Scalar::Type::string}, ec);
        }
        Scalar v{Scalar::Type::string};
        v.s = take(s, limits_.max_kept_string);
        bool r = scalar(v, ec);
        // Cleared only after the sink has returned, since v.s may point into buf_.
        buf_.clear();
        return r;
    }

    bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }

    bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code& ec) {
        if (skip_) return true;
        Scalar v{Scalar::Type::integer};
        v.i = i;
        v.d = static_cast<double>(i);
        big_unsigned_ = 0;
        return scalar(v, ec);
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code& ec) {
        if (skip_) return true;
        Scalar v{Scalar::Type::number};  // above the signed range: a number, not an integer
        v.d = static_cast<double>(u);
        // Kept for the error text, where the double would show a rounded figure:
        // 18446744073709551615 is reported digit for digit.
        big_unsigned_ = u;
        return scalar(v, ec);
    }
    bool on_double(double d, boost::json::string_view, boost::system::error_code& ec) {
        if (skip_) return true;
        Scalar v{Scalar::Type::number};
        v.d = d;
        big_unsigned_ = 0;
        return scalar(v, ec);
    }
    bool on_bool(bool b, boost::system::error_code& ec) {
        if (skip_) return true;
        Scalar v{Scalar::Type::boolean};
        v.b = b;
        return scalar(v, ec);
    }
    bool on_null(boost::system::error_code& ec) {
        if (skip_) return true;
        return scalar(Scalar{Scalar::Type::null}, ec);
    }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

private:
    // The place in the document, which decides what the next event means. Keys and values
    // alternate at the top level and within a record; the array key's value leads to array_item,
    // each record from there to record_key and back, and a string list to list_item and back. The
    // shape is fixed, so one value is enough and no stack is needed; whatever lies deeper is
    // handled by skip_.
    enum class At : std::uint8_t { start, top_key, top_value, array_item, record_key, record_value, list_item, done };

    static int find(std::span<const Field> fields, std::string_view key) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key == key) return static_cast<int>(i);
        }
        return -1;
    }

    // Tells whether a string's text will be used at the current place; for other strings nothing
    // is buffered, however long they are.
    bool wants_text() const {
        if (at_ == At::list_item) return true;
        if ((at_ == At::record_value || at_ == At::top_value) && field_ >= 0) return true;
        return at_ == At::array_item || at_ == At::start;  // only for the error text
    }

    // Caps count bytes. With 4,000 bytes held and a cap of 4,096, a part of 200 adds its first 96,
    // and later parts add nothing.
    void append(boost::json::string_view s, std::size_t cap) {
        if (buf_.size() < cap) buf_.append(s.data(), std::min(s.size(), cap - buf_.size()));
    }
    // Completes a key or string with its last part. When no earlier part was buffered, the result
    // is a view of the parser's memory and nothing is copied.
    std::string_view take(boost::json::string_view s, std::size_t cap) {
        if (buf_.empty()) return std::string_view(s.data(), std::min(s.size(), cap));
        append(s, cap);
        return buf_;
    }

    // at_ has stayed at the value's place during the skip, so after_value can tell whether a
    // top-level or a record key comes next.
    bool end_skip() {
        if (--skip_ == 0) after_value();
        return true;
    }

    // Where the reader goes once a value at the current place is complete.
    void after_value() {
        if (at_ == At::top_value) at_ = At::top_key;
        else if (at_ == At::record_value) at_ = At::record_key;
    }

    bool record_container(const char* what, boost::system::error_code& ec) {
        // An unknown key's container is passed over in silence. For an "any" field the sink is
        // told that a container was there, but not what it held.
        if (field_ < 0 || fields_[field_].kind == Kind::any) {
            if (field_ >= 0) sink_.field(field_, Scalar{Scalar::Type::container});
            skip_ = 1;
            return true;
        }
        return fail(ec, field_error(container(what)));
    }

    // Strings, numbers, booleans and null all meet here once the parser callbacks have put them
    // into one form. The current place decides whether the value is an error, is ignored or goes
    // to the sink. After a top-level or record value the reader expects a key again; after a list
    // element it stays in the list.
    bool scalar(const Scalar& v, boost::system::error_code& ec) {
        switch (at_) {
            case At::start: return fail(ec, type_error(describe(v), "a map"));
            case At::top_value: {
                if (top_is_array_) return fail(ec, type_error(describe(v), "a sequence"));
                if (field_ >= 0) {
                    const Field& f = sink_.top_fields()[field_];
                    if (!accepts(f, v)) return fail(ec, top_type_error(describe(v)));
                    // A permitted null is not passed on, so the sink's own default has to mean
                    // "absent".
                    if (v.type != Scalar::Type::null) sink_.top(field_, v);
                }
                at_ = At::top_key;
                return true;
            }
            case At::array_item: return fail(ec, record_error(describe(v)));
            case At::record_value: {
                at_ = At::record_key;
                if (field_ < 0) return true;
                const Field& f = fields_[field_];
                // Taken before the check, so nullable has no effect on such a record field, and
                // the sink receives null as a value of type null.
                if (f.kind == Kind::any) {
                    sink_.field(field_, v);
                    return true;
                }
                if (!accepts(f, v)) return fail(ec, field_error(describe(v)));
                if (v.type != Scalar::Type::null) sink_.field(field_, v);
                return true;
            }
            case At::list_item:
                if (v.type != Scalar::Type::string)
                    return fail(ec, list_error(describe(v)));
                sink_.list_item(field_, v.s);
                return true;
            default: return true;
        }
    }

    bool accepts(const Field& f, const Scalar& v) const {
        if (v.type == Scalar::Type::null) return f.nullable;
        switch (f.kind) {
            case Kind::string: return v.type == Scalar::Type::string;
            case Kind::number: return v.type == Scalar::Type::integer || v.type == Scalar::Type::number;
            case Kind::integer: return v.type == Scalar::Type::integer;
            case Kind::boolean: return v.type == Scalar::Type::boolean;
            case Kind::string_list: return false;  // arrays arrive through on_array_begin
            case Kind::any: return true;
        }
        return false;
    }

    static std::string_view expected(Kind k) {
        switch (k) {
            case Kind::string: return decode::kString;
            case Kind::number: return decode::kF64;
            case Kind::integer: return decode::kI64;
            case Kind::boolean: return decode::kBoolean;
            case Kind::string_list: return decode::kSequence;
            case Kind::any: return "any value";
        }
        return "a value";
    }

    std::string describe(const Scalar& v) const {
        switch (v.type) {
            case Scalar::Type::null: return "null";
            case Scalar::Type::boolean: return v.b ? "boolean `true`" : "boolean `false`";
            case Scalar::Type::integer: return fmt::format("integer `{}`", v.i);
            case Scalar::Type::number:
                // Non-zero only when the latest number was above the signed range. Other kinds of
                // value need not reset it, because this case alone reads it.
                if (big_unsigned_) return fmt::format("integer `{}`", big_unsigned_);
                return fmt::format("floating point `{}`", decode::describe_float(v.d));
            case Scalar::Type::string: return fmt::format("string \"{}\"", printable(v.s));
            case Scalar::Type::container: return "a container";
        }
        return "a value";
    }
    static std::string container(const char* what) { return what; }

    static std::string type_error(const std::string& found, std::string_view expected) {
        return fmt::format("invalid type: {}, expected {}", found, expected);
    }
    std::string top_type_error(const std::string& found) const {
        const Field& f = sink_.top_fields()[field_];
        return fmt::format("{}: {}", f.key, type_error(found, expected(f.kind)));
    }
    std::string record_error(const std::string& found) const {
        return fmt::format("{}[{}]: {}", Sink::array_key, record_, type_error(found, "a map"));
    }
    // With an array key "items", the text "x" in the number field "speed" of the fourth record
    // gives: items[3].speed: invalid type: string "x", expected f64.
    std::string field_error(const std::string& found) const {
        const Field& f = fields_[field_];
        return fmt::format("{}[{}].{}: {}", Sink::array_key, record_, f.key, type_error(found, expected(f.kind)));
    }
    std::string list_error(const std::string& found) const {
        const Field& f = fields_[field_];
        return fmt::format("{}[{}].{}: {}", Sink::array_key, record_, f.key, type_error(found, decode::kString));
    }
    static std::string decode_dup(std::string_view key) {
        return fmt::format("duplicate field `{}`", printable(key));
    }

    // Outside text inside an error line: at most 40 bytes, control characters escaped, so that a
    // hostile answer cannot forge or flood log lines.
    static std::string printable(std::string_view s) {
        std::string out;
        // The limit counts source bytes. An escaped byte takes four characters, so the result has
        // at most 160 bytes and the three dots.
        for (std::size_t i = 0; i < s.size() && i < 40; ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
                out += fmt::format("\\x{:02x}", c);
            } else {
                out += static_cast<char>(c);
            }
        }
        if (s.size() > 40) out += "...";
        return out;
    }

    // The common exit for the handler's own errors. Boost.JSON stops when a callback returns false
    // and requires ec to be set as well; the readers below look at failure_ first, so the code
    // chosen here does not show.
    bool fail(boost::system::error_code& ec, std::string message) {
        failure_ = std::move(message);
        ec = boost::json::error::syntax;  // the text above is what is reported
        return false;
    }

    Sink& sink_;
    Limits limits_;
    At at_ = At::start;
    bool top_is_array_ = false;
    int field_ = -1;
    // Set at each record key and read until its value is finished, error texts included, so
    // record_fields must return a view of storage that outlives the call.
    std::span<const Field> fields_;
    std::uint64_t seen_ = 0;
    std::uint64_t top_seen_ = 0;
    // Nesting depth inside a value being passed over; 0 means that events are acted on.
    std::size_t skip_ = 0;
    std::size_t record_ = 0;
    std::uint64_t big_unsigned_ = 0;
    std::string buf_;
    std::string failure_;
};

// Parses the whole text; anything after the document but white space is an error.
template <class Sink>
Result<void> read(std::string_view text, Sink& sink, Limits limits = {}) {
    boost::json::parse_options opt;
    opt.max_depth = limits.max_depth;
    // The arguments after the options go to the Handler's constructor. The Handler keeps a
    // reference to the sink, which therefore has to outlive the parser.
    boost::json::basic_parser<Handler<Sink>> parser(opt, sink, limits);
    boost::system::error_code ec;
    // false says that no more input follows, so a document cut short is an error instead of a wait
    // for the rest.
    const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
    // Records delivered before the error stay with the sink, so a caller must not take its
    // contents for a complete document when the read fails.
    if (ec) {
        std::string& why = parser.handler().failure();
        // A text from the handler names the record and field where it can; without one the JSON
        // itself was malformed, and the parser's message is given with its offset.
        if (!why.empty()) return err(std::move(why));
        return err(fmt::format("{} at offset {}", ec.message(), n));
    }
    // The parser stops after the document without judging what follows, so the rest is checked
    // here: "{} x" fails at offset 3.
    for (std::size_t i = n; i < text.size(); ++i) {
        const char c = text[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return err(fmt::format("trailing characters at offset {}", i));
    }
    return ok();
}

// The same over a text that comes in pieces, so that a large file is never held whole:
// `next(span)` fills the span with the next bytes and returns how many, 0 at the end.
template <class Sink, class Next>
Result<void> read_pieces(Next&& next, Sink& sink, std::size_t piece = 1 << 20, Limits limits = {}) {
    boost::json::parse_options opt;
    opt.max_depth = limits.max_depth;
    // The same Handler as in read. A piece may end in the middle of a key or string; on_key_part
    // and on_string_part gather the fragments, so the sink sees no difference.
    boost::json::basic_parser<Handler<Sink>> parser(opt, sink, limits);
    boost::system::error_code ec;
    const json::PiecesEnd end = json::feed_pieces(parser, next, piece, ec);
    if (end.kind == json::PiecesEnd::Kind::trailing) return err(fmt::format("trailing characters at offset {}", end.offset));
    if (end.kind == json::PiecesEnd::Kind::parse_error) {
        // As in read, the handler's own text takes precedence over the parser's.
        std::string& why = parser.handler().failure();
        if (!why.empty()) return err(std::move(why));
        return err(fmt::format("{} at offset {}", ec.message(), end.offset));
    }
    return ok();
}

}  // namespace vx::flat
