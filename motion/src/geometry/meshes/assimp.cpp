// OFF files are read by assimp's OFF reader, after check_off walked them:
// one convex per mesh instance in the scene graph, in world coordinates.
// assimp opens no file itself: it reads through an IOSystem that serves the
// checked bytes from memory under a name ending in ".off" (assimp picks its
// reader by that extension alone, never by content) and opens nothing else.

#include "reader.hpp"

#include <cstring>
#include <memory>

#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <morvek/error.hpp>
#include <morvek/text.hpp>

namespace morvek::meshes {

namespace detail::assimp {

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

// Serves the one checked file and nothing else.
class SingleFileIOSystem : public Assimp::IOSystem {
public:
    SingleFileIOSystem(std::string name, std::string data) : name_(std::move(name)), data_(std::move(data)) {}

    bool Exists(const char* path) const override { return name_ == path; }
    char getOsSeparator() const override { return '/'; }
    Assimp::IOStream* Open(const char* path, const char* mode) override {
        if (std::strpbrk(mode, "wa+") != nullptr || name_ != path) return nullptr;
        return new MemoryStream(data_);
    }
    void Close(Assimp::IOStream* stream) override { delete stream; }

private:
    std::string name_;
    std::string data_;
};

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

}  // namespace detail::assimp

std::vector<Convex> read_off(const std::filesystem::path& path, std::string data) {
    using namespace detail::assimp;
    // assimp opens zip archives wherever their records sit in a file: no OFF
    // text holds one.
    using namespace std::string_view_literals;
    for (std::string_view record : {"PK\x01\x02"sv, "PK\x03\x04"sv, "PK\x05\x06"sv, "PK\x06\x06"sv}) {
        if (data.find(record) != std::string::npos) fail_file(path, "it holds a zip archive");
    }
    add_off_keyword(data);
    check_off(path, data);
    const std::string name = "/mesh.off";
    Assimp::Importer importer;
    auto* io = new SingleFileIOSystem(name, std::move(data));
    importer.SetIOHandler(io);  // the importer owns it
    const aiScene* scene = importer.ReadFile(
        name, aiProcess_ValidateDataStructure | aiProcess_Triangulate | aiProcess_JoinIdenticalVertices |
                           aiProcess_SortByPType);
    if (scene == nullptr || (scene->mFlags & AI_SCENE_FLAGS_INCOMPLETE) || scene->mRootNode == nullptr) {
        std::string reason = importer.GetErrorString();
        if (reason.empty()) reason = "unsupported or malformed file";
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
