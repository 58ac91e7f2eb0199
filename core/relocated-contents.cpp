// kel_get_relocated_section_contents: the relocated contents of a link
// order's input section, through the target that owns that section.
#include "kel.h"

KEL_API uint8_t *kel_get_relocated_section_contents(
    kel *obj, kel_link_info *link_info, kel_link_order *link_order,
    uint8_t *data, bool relocatable, kel_symbol **symbols) {
  // An input section is relocated by its own object's target; anything
  // else by the output's.
  kel *owner = obj;
  if (link_order != nullptr && link_order->type == kel_link_order_indirect &&
      link_order->u.indirect.section != nullptr &&
      link_order->u.indirect.section->owner != nullptr)
    owner = link_order->u.indirect.section->owner;
  return owner->target->get_relocated_section_contents(
      obj, link_info, link_order, data, relocatable, symbols);
}
