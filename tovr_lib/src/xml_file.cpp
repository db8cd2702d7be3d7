/*
 * Loads a line-based, tag-structured configuration file. Each line is trimmed, dropped if it is a
 * comment, and has its "\n" escapes turned into newlines. A line <name> opens a nested section and
 * </name> closes it. A line holding a space, tab or '=' is a name-value pair; any other line is a
 * raw domain line. Load fills three maps keyed by section path: pairs, raw lines (pair lines
 * included) and child section names. The lookup functions return references to empty members when
 * nothing matches.
 */
#include "xml_file.h"

#include <stdio.h>
#include <stdlib.h>

#include <memory>

#include "string_util.h"

namespace tovr_lib {

namespace {

// Joins nested section names into paths and splits the keys given to operator[]: section b inside
// a has the path a\b.
const char kPathSeparator = '\\';
const char kPairSeparators[] = " \t=";

struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};

}  // namespace

CXmlFile::CXmlFile() {}

CXmlFile::EntryType CXmlFile::GetEntryType(const std::string& line)
{
    if (line.empty())
        return T_NULL;
    // A line starting with '<' must end with '>'. A second character '/' makes it a closing tag,
    // and "<>" passes as a start tag with an empty name.
    if (line[0] == '<') {
        if (line.back() != '>')
            return T_ERROR;
        return line[1] == '/' ? T_STOPPATH : T_STARTPATH;
    }
    // Any space, tab or '=' marks a name-value pair; a line with none of them is a domain line.
    return line.find_first_of(kPairSeparators) != std::string::npos ? T_PAIR : T_DOMAIN;
}

std::string CXmlFile::StartPath(const std::string& line)
{
    return line.substr(1, line.size() - 2);
}

std::string CXmlFile::StopPath(const std::string& line)
{
    // "</>" is the shortest closing tag; GetEntryType guarantees at least "<x>".
    return line.size() < 3 ? std::string() : line.substr(2, line.size() - 3);
}

void CXmlFile::DecodePair(const std::string& line, std::string& name, std::string& value)
{
    // "port = 8080" gives name "port" and value "8080". "=x" gives an empty name, which Load keeps
    // out of the pair map.
    const size_t name_end = line.find_first_of(kPairSeparators);
    name = line.substr(0, name_end);
    if (name_end == std::string::npos) {
        value.clear();
        return;
    }
    const size_t value_begin = line.find_first_not_of(kPairSeparators, name_end);
    value = value_begin == std::string::npos ? std::string() : line.substr(value_begin);
}

std::string CXmlFile::TrimComment(const std::string& line)
{
    // Only a leading '#' makes a comment, and Load has already trimmed leading blanks; a '#' later
    // in the line is kept.
    if (!line.empty() && line[0] == '#')
        return std::string();
    std::string result;
    result.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        // The two characters backslash and n become one newline character.
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
            result += '\n';
            ++i;
        } else {
            result += line[i];
        }
    }
    return result;
}

std::string CXmlFile::Path(const std::vector<std::string>& open_sections)
{
    std::string path;
    for (size_t i = 0; i < open_sections.size(); ++i) {
        if (i > 0)
            path += kPathSeparator;
        path += open_sections[i];
    }
    return path;
}

std::string CXmlFile::ParentPath(const std::vector<std::string>& open_sections)
{
    if (open_sections.empty())
        return std::string();
    // The parent of a top-level section is "", so GetSubPath("") lists the top-level sections.
    return Path(std::vector<std::string>(open_sections.begin(), open_sections.end() - 1));
}

int CXmlFile::Load(const std::string& strFileName)
{
    if (strFileName.empty())
        return -1;
    // The 'e' in the mode is the glibc close-on-exec flag. A failed open returns -2 and keeps the
    // earlier contents, because the maps are cleared only after the open succeeds.
    std::unique_ptr<FILE, FileCloser> file(fopen(strFileName.c_str(), "re"));
    if (!file)
        return -2;

    _pairs.clear();
    _paths.clear();
    _domains.clear();
    m_strFileName = strFileName;

    std::vector<std::string> open_sections;
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t length;
    int result = 0;
    while ((length = getline(&buffer, &capacity, file.get())) >= 0) {
        std::string line(buffer, static_cast<size_t>(length));
        // getline keeps the line end, so the right trim also removes '\r' and '\n'.
        line = TrimComment(TrimRight(TrimLeft(line, " \t"), " \t\r\n"));

        switch (GetEntryType(line)) {
        case T_NULL:
            break;
        case T_STARTPATH:
            open_sections.push_back(StartPath(line));
            // A section opened twice is listed twice under its parent.
            _paths[ParentPath(open_sections)].push_back(open_sections.back());
            break;
        case T_STOPPATH:
            // -3 means a closing tag that does not match the innermost open section, or one with
            // no section open.
            if (open_sections.empty() || open_sections.back() != StopPath(line)) {
                result = -3;
            } else {
                open_sections.pop_back();
            }
            break;
        case T_PAIR: {
            if (open_sections.empty()) {
                // -4 means a pair outside any section; -5 below means a domain line outside any
                // section, and -6 a malformed tag.
                result = -4;
                break;
            }
            std::string name, value;
            DecodePair(line, name, value);
            const std::string path = Path(open_sections);
            if (!name.empty())
                _pairs[path][name] = value;
            _domains[path].push_back(line);
            break;
        }
        case T_DOMAIN:
            if (open_sections.empty()) {
                result = -5;
                break;
            }
            _domains[Path(open_sections)].push_back(line);
            break;
        case T_ERROR:
            result = -6;
            break;
        }
        // Reading stops at the first error, and everything stored up to that point stays.
        if (result != 0)
            break;
    }
    free(buffer);

    // -7 means a section was still open at the end of the file.
    if (result == 0 && !open_sections.empty())
        result = -7;
    return result;
}

const std::string& CXmlFile::operator[](const std::string& name) const
{
    const size_t separator = name.rfind(kPathSeparator);
    // The key is split at the last separator, so "net\server\port" looks up port in section
    // net\server. A separator at either end, or none at all, gives the empty string.
    if (separator == std::string::npos || separator == 0 || separator + 1 == name.size())
        return _null_string;

    const auto section = _pairs.find(name.substr(0, separator));
    if (section == _pairs.end())
        return _null_string;
    const auto pair = section->second.find(name.substr(separator + 1));
    // The returned reference points into the maps and stays valid until the next Load clears them.
    return pair == section->second.end() ? _null_string : pair->second;
}

const std::map<std::string, std::string>& CXmlFile::GetPairs(const std::string& path) const
{
    const auto found = _pairs.find(path);
    return found == _pairs.end() ? _null_map : found->second;
}

const std::vector<std::string>& CXmlFile::GetDomains(const std::string& path) const
{
    const auto found = _domains.find(path);
    return found == _domains.end() ? _null_vector : found->second;
}

const std::vector<std::string>& CXmlFile::GetSubPath(const std::string& path) const
{
    const auto found = _paths.find(path);
    return found == _paths.end() ? _null_vector : found->second;
}

}  // namespace tovr_lib
