#include "routes.h"

#include "server/http/http_error.h"
#include "server/upload/multipart_parser.h"
#include "server/upload/upload_form.h"

#include <utility>

namespace qserver {

namespace {

// A request answered from the repository on a worker thread once its (small) body has arrived.
class RepositoryWork final : public Exchange {
  public:
    explicit RepositoryWork(std::function<Answer()> work) : work_(std::move(work)) {}
    Reply complete() override { return Reply{.answer = {}, .work = std::move(work_)}; }

  private:
    std::function<Answer()> work_;
};

// An upload: the body is read as a form into a staged file of the store as it arrives; the
// repository checks and publishes it on a worker thread.
class UploadExchange final : public Exchange {
  public:
    UploadExchange(Repository& repository, std::string boundary, std::uint64_t limit,
                   MemoryBudget* budget)
        : repository_(repository),
          reader_(std::move(boundary), repository.store(), budget),
          limit_(limit) {}

    std::uint64_t body_limit() const override { return limit_; }
    std::string_view body_name() const override { return "upload"; }
    base::Result<void> feed(std::string_view bytes) override { return reader_.feed(bytes); }
    Reply complete() override {
        auto form = reader_.finish();
        if (!form)
            return Reply{.answer = plain_answer(form.error().code, form.error().message),
                         .close = true};
        auto shared = std::make_shared<UploadForm>(std::move(*form));
        return Reply{.answer = {}, .work = [&repository = repository_, shared] {
                         return repository.upload(*shared);
                     }};
    }

  private:
    Repository& repository_;
    UploadFormReader reader_;
    std::uint64_t limit_;
};

base::Result<std::unique_ptr<Exchange>> begin_upload(Repository& repository,
                                                     const RequestHead& head,
                                                     std::uint64_t max_upload_bytes,
                                                     MemoryBudget* budget) {
    const std::string* ct = head.field("content-type");
    auto boundary = form_boundary(ct ? *ct : "");
    if (!boundary)
        return http_error(415, "the upload must be a multipart/form-data body with a boundary");
    return std::make_unique<UploadExchange>(repository, std::move(*boundary), max_upload_bytes,
                                            budget);
}

std::unique_ptr<Exchange> work(std::function<Answer()> f) {
    return std::make_unique<RepositoryWork>(std::move(f));
}

}  // namespace

const RepositoryRoute* find_route(std::string_view path) {
    for (const auto& r : kRoutes)
        if (r.route.path == path)
            return &r;
    return nullptr;
}

std::unique_ptr<Router> repository_router(Repository& repository,
                                          std::vector<std::string> allowed_origins,
                                          std::uint64_t max_upload_bytes,
                                          MemoryBudget* memory_budget) {
    auto router = std::make_unique<Router>(std::move(allowed_origins));
    Repository* repo = &repository;
    for (const auto& r : kRoutes) {
        RouteHandler handler;
        switch (r.id) {
            case RouteId::upload:
                handler = [repo, max_upload_bytes, memory_budget](const RequestHead& head,
                                                                  const Query&) {
                    return begin_upload(*repo, head, max_upload_bytes, memory_budget);
                };
                break;
            case RouteId::filters:
                handler = [repo](const RequestHead&,
                                 const Query& q) -> base::Result<std::unique_ptr<Exchange>> {
                    return work([repo, q] { return repo->filters(q); });
                };
                break;
            case RouteId::list:
                handler = [repo](const RequestHead&,
                                 const Query& q) -> base::Result<std::unique_ptr<Exchange>> {
                    return work([repo, q] { return repo->list(q); });
                };
                break;
            case RouteId::sync:
                handler = [repo](const RequestHead&,
                                 const Query&) -> base::Result<std::unique_ptr<Exchange>> {
                    return work([repo] { return repo->sync(); });
                };
                break;
        }
        router->add(r.route, std::move(handler));
    }
    return router;
}

}  // namespace qserver
