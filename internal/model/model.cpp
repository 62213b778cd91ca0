/*
 * Maps source numbers to labels and gives markup an owner.
 */
#include "model/model.h"

namespace model {

std::string_view SourceName(std::int64_t sourceId) {
  switch (sourceId) {
    case KlixSource: return "klix";
    case SrpskainfoSource: return "srpskainfo";
    case BljesakSource: return "bljesak";
    case AvazSource: return "avaz";
    default: return "mirovel";
  }
}

TrustedHTML::TrustedHTML(std::string markup) {
  auto owned = std::make_shared<const std::string>(std::move(markup));
  // Viewed only after the move into shared storage, so the view stays valid for every copy sharing
  // keep_.
  text_ = *owned;
  keep_ = std::move(owned);
}

}  // namespace model
