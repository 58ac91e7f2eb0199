// kel_get_relocated_section_contents dispatches to the target of the object
// that owns the link order's input section, else to the given object's.
#include <gtest/gtest.h>

#include <memory>

#include "core/target-defaults.h"
#include "kel.h"
#include "fixtures.h"

namespace {

using object_ptr = std::unique_ptr<kel, object_deleter>;

uint8_t marker_a, marker_b;

uint8_t *contents_a(kel *, kel_link_info *, kel_link_order *, uint8_t *, bool,
                    kel_symbol **) {
  return &marker_a;
}
uint8_t *contents_b(kel *, kel_link_info *, kel_link_order *, uint8_t *, bool,
                    kel_symbol **) {
  return &marker_b;
}

TEST(RelocatedContents, ThroughTheInputSectionsOwner) {
  kel_target a = kel_target_defaults();
  a.get_relocated_section_contents = contents_a;
  kel_target b = kel_target_defaults();
  b.get_relocated_section_contents = contents_b;
  object_ptr output(new_object(&a, kel_dir_write));
  object_ptr input(new_object(&b));
  kel_section *sec = kel_make_section(input.get(), ".text");
  ASSERT_NE(sec, nullptr);

  kel_link_order order{};
  order.type = kel_link_order_indirect;
  order.u.indirect.section = sec;
  EXPECT_EQ(kel_get_relocated_section_contents(output.get(), nullptr, &order,
                                               nullptr, false, nullptr),
            &marker_b);

  // A data link order, and an input section without an owner, use the
  // output's target.
  kel_link_order fill{};
  fill.type = kel_link_order_data;
  EXPECT_EQ(kel_get_relocated_section_contents(output.get(), nullptr, &fill,
                                               nullptr, false, nullptr),
            &marker_a);
  order.u.indirect.section = kel_abs_section_ptr;
  EXPECT_EQ(kel_get_relocated_section_contents(output.get(), nullptr, &order,
                                               nullptr, false, nullptr),
            &marker_a);
}

}  // namespace
