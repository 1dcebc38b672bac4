// A forward-only XML pull reader over an in-memory UTF-8 text (libxml2's xmlTextReader), for the
// outside documents of the road-camera sources. It never loads a DTD, never substitutes entities
// and never touches the network: a reference to an entity that is not predefined stays in the
// text as it was written ("&name;") and marks that text as not resolved.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vx::cameras {

class XmlPull {
public:
    enum class Event { Start, End, Empty, Text, CData, Other, Eof, Error };

    explicit XmlPull(std::string_view text);
    ~XmlPull();
    XmlPull(const XmlPull&) = delete;
    XmlPull& operator=(const XmlPull&) = delete;

    Event next();

    // Start, End, Empty: the element's name as written, and its part after the first ':'.
    std::string_view name() const;
    std::string_view local_name() const;
    // Start, Empty: the value of the attribute with exactly this name (entities resolved).
    std::optional<std::string> attribute(const char* name);
    // Text: the character data with the predefined entities and character references resolved;
    // adjacent pieces (entity references among them) come as one text.
    std::string_view text() const { return text_; }
    // Text: it held a reference to an entity other than the predefined ones.
    bool unresolved() const { return unresolved_; }
    // Error: the reader's description of the fault.
    const std::string& error() const { return error_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string text_;
    std::string error_;
    bool unresolved_ = false;
    bool pending_ = false;  // the reader already stands on the node after a merged text
    int pending_rc_ = 0;
};

}  // namespace vx::cameras
