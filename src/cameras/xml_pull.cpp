#include "cameras/xml_pull.hpp"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <mutex>

namespace vx::cameras {

namespace {

void init_once() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// The first error the parser reports, kept for the caller instead of printed.
void keep_error(void* arg, xmlErrorPtr e) {
    auto* out = static_cast<std::string*>(arg);
    if (!out->empty() || !e || e->level < XML_ERR_ERROR) return;
    std::string m = e->message ? e->message : "malformed XML";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    *out = "line " + std::to_string(e->line) + ": " + m;
}

std::string_view sv(const xmlChar* s) { return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view(); }

// What the reader stands on, read off the node itself. xmlTextReaderNodeType would also scan
// each text for blanks and, on the white space between elements, climb the ancestors for
// xml:space, to tell white space from text, which nothing here does.
enum class Kind { None, Text, EntityRef, CData, Element, Other };

Kind kind_of(xmlTextReaderPtr reader) {
    const xmlNode* node = xmlTextReaderCurrentNode(reader);
    if (!node) return Kind::None;
    switch (node->type) {
    case XML_TEXT_NODE: return Kind::Text;
    case XML_ENTITY_REF_NODE: return Kind::EntityRef;
    case XML_CDATA_SECTION_NODE: return Kind::CData;
    case XML_ELEMENT_NODE: return Kind::Element;
    default: return Kind::Other;
    }
}

bool is_text(Kind k) { return k == Kind::Text || k == Kind::EntityRef; }

}  // namespace

struct XmlPull::Impl {
    xmlTextReaderPtr reader = nullptr;
    std::string reader_error;
};

XmlPull::XmlPull(std::string_view text) : impl_(std::make_unique<Impl>()) {
    init_once();
    // No XML_PARSE_NOENT (no substitution), no XML_PARSE_DTDLOAD/DTDATTR/DTDVALID (no DTD is
    // read), XML_PARSE_NONET (nothing fetched even if something asked to). The text is UTF-8 by
    // now whatever its declaration says (XML_PARSE_IGNORE_ENC).
    impl_->reader = xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                                       XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_COMPACT | XML_PARSE_IGNORE_ENC);
    if (impl_->reader) xmlTextReaderSetStructuredErrorHandler(impl_->reader, keep_error, &impl_->reader_error);
}

XmlPull::~XmlPull() {
    if (impl_->reader) xmlFreeTextReader(impl_->reader);
}

XmlPull::Event XmlPull::next() {
    if (!impl_->reader) {
        error_ = "the reader could not be created";
        return Event::Error;
    }
    int rc = 0;
    if (pending_) {
        pending_ = false;
        rc = pending_rc_;
    } else {
        rc = xmlTextReaderRead(impl_->reader);
    }
    const Kind kind = rc == 1 ? kind_of(impl_->reader) : Kind::None;
    if (is_text(kind)) {
        // Gather the run of text pieces and entity references into one text.
        text_.clear();
        unresolved_ = false;
        for (Kind piece = kind; is_text(piece);) {
            if (piece == Kind::EntityRef) {
                text_ += '&';
                text_ += sv(xmlTextReaderConstName(impl_->reader));
                text_ += ';';
                unresolved_ = true;
            } else {
                text_ += sv(xmlTextReaderConstValue(impl_->reader));
            }
            rc = xmlTextReaderRead(impl_->reader);
            piece = rc == 1 ? kind_of(impl_->reader) : Kind::None;
        }
        pending_ = true;
        pending_rc_ = rc;
        return Event::Text;
    }
    if (rc == 1) {
        switch (kind) {
        case Kind::Element:
            if (xmlTextReaderNodeType(impl_->reader) == XML_READER_TYPE_END_ELEMENT) return Event::End;
            return xmlTextReaderIsEmptyElement(impl_->reader) == 1 ? Event::Empty : Event::Start;
        case Kind::CData:
            text_.assign(sv(xmlTextReaderConstValue(impl_->reader)));
            return Event::CData;
        default: return Event::Other;
        }
    }
    if (rc == 0 && impl_->reader_error.empty()) return Event::Eof;
    error_ = impl_->reader_error.empty() ? std::string("malformed XML") : impl_->reader_error;
    return Event::Error;
}

std::string_view XmlPull::name() const { return sv(xmlTextReaderConstName(impl_->reader)); }

std::string_view XmlPull::local_name() const {
    // The node's own name is the part after the prefix, when it has one: no "prefix:name" is
    // built for it.
    if (const xmlNode* node = xmlTextReaderCurrentNode(impl_->reader); node && node->type == XML_ELEMENT_NODE) {
        if (node->ns && node->ns->prefix) return sv(node->name);
    }
    std::string_view n = name();
    const auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

std::optional<std::string> XmlPull::attribute(const char* attr) {
    std::optional<std::string> out;
    if (xmlTextReaderMoveToAttribute(impl_->reader, reinterpret_cast<const xmlChar*>(attr)) == 1) {
        out = std::string(sv(xmlTextReaderConstValue(impl_->reader)));
        xmlTextReaderMoveToElement(impl_->reader);
    }
    return out;
}

}  // namespace vx::cameras
