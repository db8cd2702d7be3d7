#ifndef TOVR_LIB_XML_FILE_H
#define TOVR_LIB_XML_FILE_H

// Reader of a line-oriented configuration with nested sections:
//
//   <main>              opens section "main"
//   port = 80           pair: name "port", value "80"  (blank, tab or '=' separate them)
//   <server>            opens "main\server"
//   host a.b
//   verbose             single word
//   </server>
//   </main>
//
// A path joins the open section names with '\'; the top level is the empty path.
// Lines are trimmed of blanks and tabs; a line starting with '#' is a comment; "\n" in a
// line becomes a line feed. Not a markup parser: attributes and entities mean nothing here.
// No lock: one owner at a time.

#include <map>
#include <string>
#include <vector>

namespace tovr_lib {

class CXmlFile {
public:
    enum EntryType {
        T_STARTPATH = 0,  // opening tag
        T_STOPPATH = 1,   // closing tag
        T_NULL = 2,       // nothing left after preparation
        T_PAIR = 3,       // name and value
        T_DOMAIN = 4,     // single word
        T_ERROR = 5,      // starts with '<' but does not end with '>'
    };

    CXmlFile();

    // 0; -1 empty name; -2 cannot open (content kept); -3 closing tag without a matching
    // open section; -4 pair outside every section; -5 word outside every section;
    // -6 broken tag line; -7 end of file inside a section. Failures from -3 on keep what was
    // read up to the failing line.
    int Load(const std::string& strFileName);

    // "path\name": the pair's value, or an empty string. References returned by the
    // queries stay valid until the next Load.
    const std::string& operator[](const std::string& name) const;
    const std::map<std::string, std::string>& GetPairs(const std::string& path) const;
    // The section's pair and word lines, as prepared, in file order.
    const std::vector<std::string>& GetDomains(const std::string& path) const;
    // Names of the sections opened directly inside `path`, in file order.
    const std::vector<std::string>& GetSubPath(const std::string& path) const;

private:
    static EntryType GetEntryType(const std::string& line);
    static std::string StartPath(const std::string& line);
    static std::string StopPath(const std::string& line);
    static void DecodePair(const std::string& line, std::string& name, std::string& value);
    static std::string TrimComment(const std::string& line);
    static std::string Path(const std::vector<std::string>& open_sections);
    static std::string ParentPath(const std::vector<std::string>& open_sections);

    std::string m_strFileName;
    std::map<std::string, std::map<std::string, std::string>> _pairs;
    std::map<std::string, std::vector<std::string>> _paths;
    std::map<std::string, std::vector<std::string>> _domains;
    const std::string _null_string;
    const std::map<std::string, std::string> _null_map;
    const std::vector<std::string> _null_vector;
};

}  // namespace tovr_lib

#endif  // TOVR_LIB_XML_FILE_H
