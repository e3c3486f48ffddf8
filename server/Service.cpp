#include "server/Service.h"

#include "server/Handlers.h"
#include "server/Storage.h"

namespace kelvo {
namespace {

// The accounts where the storage keeps them.
Result<std::unique_ptr<Accounts>> MakeAccounts(Storage& storage, const AccountPolicy& policy,
                                               HttpServer& server)
{
    const AccountKeeping keeping = storage.Accounts();
    if (keeping.shared)
        return std::unique_ptr<Accounts>(std::make_unique<SharedAccounts>(keeping.shared, policy));
    LocalAccountStore* store = keeping.local;
    auto loaded = store->LoadAccounts();
    if (!loaded)
        return Fail("accounts: " + loaded.Error());
    auto save = [store, &server](const AccountRecord& record) {
        // The account still works in this process; a restart would lose it.
        if (const auto saved = store->SaveAccount(record); !saved)
            server.Log("kelvo-service: guest account " + std::to_string(record.id) +
                       " not saved: " + saved.Error());
    };
    return std::unique_ptr<Accounts>(std::make_unique<LocalAccounts>(policy, save, *loaded));
}

} // namespace

Service::Service(const ServerConfig& config) : m_server(config) {}

Service::~Service()
{
    m_server.Stop();
    m_server.Wait();
}

Result<std::unique_ptr<Service>> Service::Start(Storage& storage, ServiceSettings settings)
{
    std::unique_ptr<Service> service(new Service(settings.server));
    auto accounts = MakeAccounts(storage, settings.accounts, service->m_server);
    if (!accounts)
        return accounts.Failed();
    service->m_accounts = std::move(*accounts);

    if (auto bound = service->m_server.Bind(); !bound)
        return bound.Failed();
    std::string origin =
        settings.publicOrigin.empty() ? service->m_server.Origin() : settings.publicOrigin;
    while (!origin.empty() && origin.back() == '/')
        origin.pop_back();
    service->m_context = std::unique_ptr<ServiceContext>(
        new ServiceContext{*service->m_accounts, settings.picturesDir, origin});

    const ServiceContext& context = *service->m_context;
    auto started = service->m_server.Start([&storage, &context]() -> Result<RequestHandler> {
        auto queries = storage.OpenQueries();
        if (!queries)
            return Fail("database: " + queries.Error());
        std::shared_ptr<SiteQueries> reader = std::move(*queries);
        return RequestHandler([&context, reader](std::string_view target) {
            return Answer(context, *reader, target);
        });
    });
    if (!started)
        return started.Failed();
    return service;
}

} // namespace kelvo
