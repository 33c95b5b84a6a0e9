// Every format the library does not read itself (PLY, OFF, COLLADA, glTF, ...)
// goes through assimp: one convex per mesh instance in the scene graph, in
// world coordinates. assimp opens no file itself: it reads through an IOSystem
// that serves the file from memory, after the header checks, and side files
// (a glTF's buffers, ...) through the same safe reading.

#include "reader.hpp"

#include <cstring>
#include <list>
#include <memory>

#include <sys/stat.h>

#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <morvek/error.hpp>
#include <morvek/text.hpp>

namespace morvek::meshes {

namespace {

void check_xml(const std::filesystem::path& path, std::string_view data);

// A read-only stream over bytes the IOSystem owns.
class MemoryStream : public Assimp::IOStream {
public:
    explicit MemoryStream(std::string_view data) : data_(data) {}

    size_t Read(void* buffer, size_t size, size_t count) override {
        if (size == 0 || count == 0) return 0;
        const size_t items = std::min(count, (data_.size() - pos_) / size);
        std::memcpy(buffer, data_.data() + pos_, items * size);
        pos_ += items * size;
        return items;
    }
    size_t Write(const void*, size_t, size_t) override { return 0; }
    aiReturn Seek(size_t offset, aiOrigin origin) override {
        size_t target = 0;
        switch (origin) {
            case aiOrigin_SET: target = offset; break;
            case aiOrigin_CUR: target = pos_ + offset; break;
            case aiOrigin_END: target = data_.size() - offset; break;
            default: return AI_FAILURE;
        }
        if (target > data_.size() || (origin == aiOrigin_END && offset > data_.size())) return AI_FAILURE;
        pos_ = target;
        return AI_SUCCESS;
    }
    size_t Tell() const override { return pos_; }
    size_t FileSize() const override { return data_.size(); }
    void Flush() override {}

private:
    std::string_view data_;
    size_t pos_ = 0;
};

// Serves the mesh file from memory and reads side files with the library's
// safe reading; remembers why a side file was refused.
class SafeIOSystem : public Assimp::IOSystem {
public:
    SafeIOSystem(std::string main_path, std::string data) {
        files_.push_back({std::move(main_path), std::move(data)});
    }

    bool Exists(const char* path) const override {
        if (find(path) != nullptr) return true;
        struct stat info {};
        return ::stat(path, &info) == 0;
    }
    char getOsSeparator() const override { return '/'; }

    Assimp::IOStream* Open(const char* path, const char* mode) override {
        if (std::strpbrk(mode, "wa+") != nullptr) return nullptr;  // read only
        if (const std::string* data = find(path)) return new MemoryStream(*data);
        try {
            std::string data = read_file(path, mesh_file);
            check_xml(path, data);
            files_.push_back({path, std::move(data)});
            return new MemoryStream(files_.back().second);
        } catch (const MorvekError& e) {
            if (side_error_.empty()) side_error_ = e.message;
            return nullptr;
        }
    }
    void Close(Assimp::IOStream* stream) override { delete stream; }

    const std::string& side_error() const { return side_error_; }

private:
    const std::string* find(const char* path) const {
        for (const auto& [name, data] : files_) {
            if (name == path) return &data;
        }
        return nullptr;
    }

    std::list<std::pair<std::string, std::string>> files_;  // stable addresses
    std::string side_error_;
};

// XML formats (COLLADA, X3D, AMF, XGL, Ogre and Irrlicht XML, ...) are read by
// parsers that recurse once per element level: the nesting is measured on the
// bytes first. Text that starts like XML is measured whole, anything else up
// to its first NUL byte (binary formats start with a magic number, never '<').
// XML in UTF-16 or UTF-32 is refused: the bytes could not be measured.
void check_xml(const std::filesystem::path& path, std::string_view data) {
    const auto starts = [&](std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; };
    using namespace std::string_view_literals;
    if (starts("\xFE\xFF"sv) || starts("\xFF\xFE"sv) || starts("\0\0\xFE\xFF"sv) || starts("<\0"sv) ||
        starts("\0<"sv) || starts("\0\0\0<"sv)) {
        fail_file(path, "XML (or text) in UTF-16 or UTF-32 is not read");
    }
    std::string_view text = starts("\xEF\xBB\xBF") ? data.substr(3) : data;
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || text[first] != '<') text = text.substr(0, text.find('\0'));
    if (xml_depth(text) > kMaxXmlDepth) {
        fail_file(path, "its XML elements are nested more than " + std::to_string(kMaxXmlDepth) + " deep");
    }
}

// Formats whose content cannot be checked before assimp allocates for it:
// compressed files (assimp unpacks them in memory), DirectX .x and ASE files
// (assimp reserves their declared counts before reading the items).
void check_format(const std::filesystem::path& path, std::string_view data, const std::string& ext) {
    const auto starts = [&](std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; };
    if (starts("PK\x03\x04") || starts("PK\x05\x06") || ext == ".3mf" || ext == ".zae" || ext == ".zgl" ||
        ext == ".ifczip" || ext == ".pk3") {
        fail_file(path, "compressed mesh files (3MF, ZAE, ZGL, IFCZIP, PK3, zip archives) are not read");
    }
    if (ext == ".x" || starts("xof ")) fail_file(path, "DirectX .x mesh files are not read");
    std::string head(data.substr(0, 4096));
    for (char& c : head) c = text::lower_ascii(c);
    if (ext == ".ase" || ext == ".ask" || head.find("*3dsmax_asciiexport") != std::string::npos) {
        fail_file(path, "ASE mesh files are not read");
    }
}

void collect(const std::filesystem::path& path, const aiScene* scene, const aiNode* node,
             const aiMatrix4x4& parent, std::vector<Convex>& out) {
    const aiMatrix4x4 transform = parent * node->mTransformation;
    for (unsigned m = 0; m < node->mNumMeshes; ++m) {
        const aiMesh* mesh = scene->mMeshes[node->mMeshes[m]];
        Part part;
        for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
            const aiFace& face = mesh->mFaces[f];
            for (unsigned k = 0; k < face.mNumIndices; ++k) {
                if (face.mIndices[k] >= mesh->mNumVertices) fail_file(path, "a face refers to a missing vertex");
            }
            if (face.mNumIndices != 3) continue;  // points and lines carry no volume
            part.triangles.push_back({face.mIndices[0], face.mIndices[1], face.mIndices[2]});
        }
        if (part.triangles.empty()) continue;
        std::vector<Vertex> vertices;
        vertices.reserve(mesh->mNumVertices);
        for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
            aiVector3D p = transform * mesh->mVertices[v];
            vertices.emplace_back(p.x, p.y, p.z);
        }
        for (auto& convex : to_convexes(vertices, {part})) out.push_back(std::move(convex));
    }
    for (unsigned c = 0; c < node->mNumChildren; ++c) collect(path, scene, node->mChildren[c], transform, out);
}

}  // namespace

std::vector<Convex> read_with_assimp(const std::filesystem::path& path) {
    std::string data = read_file(path, mesh_file);
    std::string ext = path.extension().string();
    for (char& c : ext) c = text::lower_ascii(c);
    // By extension and by content: assimp also picks a reader by content.
    if (ext == ".off" || (data.size() >= 3 && text::equals_ignore_case(std::string_view(data).substr(0, 3), "off"))) {
        check_off(path, data);
    }
    check_ply(path, data);
    check_format(path, data, ext);
    check_xml(path, data);

    Assimp::Importer importer;
    auto* io = new SafeIOSystem(path.native(), std::move(data));
    importer.SetIOHandler(io);  // the importer owns it
    const aiScene* scene = importer.ReadFile(
        path.native(), aiProcess_ValidateDataStructure | aiProcess_Triangulate | aiProcess_JoinIdenticalVertices |
                           aiProcess_SortByPType);
    if (scene == nullptr || (scene->mFlags & AI_SCENE_FLAGS_INCOMPLETE) || scene->mRootNode == nullptr) {
        std::string reason = importer.GetErrorString();
        if (reason.empty()) reason = "unsupported or malformed file";
        if (!io->side_error().empty()) reason += " (" + io->side_error() + ")";
        fail_file(path, reason);
    }
    std::vector<Convex> result;
    collect(path, scene, scene->mRootNode, aiMatrix4x4(), result);
    for (const Convex& convex : result) {
        for (const Vertex& v : convex.vertices) {
            if (!v.allFinite()) fail_file(path, "a vertex has a coordinate that is not finite");
        }
    }
    return result;
}

}  // namespace morvek::meshes
