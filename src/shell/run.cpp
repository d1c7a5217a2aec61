/*
 * Adapts Run taking ready-made bindings to the factory overload; the lambda returns a copy of
 * `bindings` whenever it is called.
 */
#include "shell/shell.h"

namespace norvessa::shell {

Result<> Run(const Options& options, const Bindings& bindings,
             std::function<void(std::shared_ptr<Runtime>)> startup,
             std::function<void()> shutdown) {
  return Run(
      options, [&bindings] { return bindings; }, std::move(startup), std::move(shutdown));
}

}  // namespace norvessa::shell
