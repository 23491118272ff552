/*
 * Checks attributes through JSON and database rows, and category trees through lookup, copying,
 * moving and replacement. Rows come from MapDbLoader and JSON text from Parse, so each test builds
 * its own input. The tree tests start from MusicTree and run ExpectLinked after each structural
 * change, since a stale Parent may still give a plausible path.
 */
#include "media/element/user_attribute.h"

#include <gtest/gtest.h>

#include <functional>

#include "media/testing/json_text.h"
#include "media/testing/map_db_loader.h"

namespace media {
namespace {

using media_testing::MapDbLoader;
using media_testing::Parse;

// Dereferences each value, so it suits only attributes without null entries.
std::vector<std::wstring> Names(const UserAttribute& a) {
  std::vector<std::wstring> names;
  for (const auto& v : a.GetValues()) names.push_back(v->GetName());
  return names;
}

TEST(UserAttributeTest, JsonFormJoinsValuesBySemicolon) {
  UserAttribute genre(7, L"Genre");
  genre.AddValue(CreateUserAttributeValue(11, L"Pop"));
  genre.AddValue(L"Rock");
  JSON::Value json;
  genre.GetToJson(json);
  // Comparing the whole text also pins the member order and the absence of spaces.
  EXPECT_EQ(json.GetString(), LR"({"ID":7,"Name":"Genre","Value":"Pop;Rock"})");

  auto back = CreateUserAttribute(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetId(), 7u);
  EXPECT_EQ(back->GetName(), L"Genre");
  EXPECT_EQ(Names(*back), (std::vector<std::wstring>{L"Pop", L"Rock"}));
  for (const auto& v : back->GetValues()) EXPECT_EQ(v->GetId(), 0u);  // ids are not carried
}

TEST(UserAttributeTest, ValueTextCutsLikeALineReader) {
  struct Case {
    const wchar_t* json;
    std::vector<std::wstring> values;
  };
  // The first three rows fix where empty pieces survive: between two separators and before a lone
  // one, but not after the last. The others show that an empty, non-text or absent "Value" adds
  // nothing.
  const Case cases[] = {
      {LR"({"Value":"a;;b"})", {L"a", L"", L"b"}},
      {LR"({"Value":"a;"})", {L"a"}},
      {LR"({"Value":";"})", {L""}},
      {LR"({"Value":""})", {}},
      {LR"({"Value":5})", {}},
      {LR"({"ID":-1,"Name":3})", {}},
  };
  for (const auto& c : cases) {
    UserAttribute a;
    EXPECT_TRUE(a.SetFromJson(Parse(c.json)));
    EXPECT_EQ(Names(a), c.values) << c.json;
    // Holds for every row: five carry no "ID", and the -1 of the last falls back to the default 0
    // instead of wrapping to a large unsigned number.
    EXPECT_EQ(a.GetId(), 0u) << c.json;
  }
  // A name holding ';' comes back as two values.
  UserAttribute a(1, L"A");
  a.AddValue(L"x;y");
  JSON::Value json;
  a.GetToJson(json);
  EXPECT_EQ(Names(*CreateUserAttribute(json)), (std::vector<std::wstring>{L"x", L"y"}));
}

TEST(UserAttributeTest, RemoveValueTakesTheFirstOnly) {
  UserAttribute a;
  for (const wchar_t* n : {L"x", L"y", L"x"}) a.AddValue(n);
  a.RemoveValue(L"x");
  EXPECT_EQ(Names(a), (std::vector<std::wstring>{L"y", L"x"}));
  // Removing a name that is not there leaves the list alone.
  a.RemoveValue(L"z");
  EXPECT_EQ(Names(a).size(), 2u);
}

TEST(UserAttributeTest, DatabaseRowsAppendValues) {
  UserAttribute a;
  a.SetFromDb(std::make_shared<MapDbLoader>(MapDbLoader::Row{
      {"attribs_id", "4"}, {"attribs_name", "Mood"}, {"attrib_vals_id", "9"},
      {"attrib_vals_name", "calm"}}));
  // The second row goes through AddValue alone, so the id and name set by the first row must
  // survive.
  a.AddValue(std::make_shared<MapDbLoader>(
      MapDbLoader::Row{{"attrib_vals_id", "10"}, {"attrib_vals_name", "\xff"}}));
  EXPECT_EQ(a.GetId(), 4u);
  EXPECT_EQ(a.GetName(), L"Mood");
  ASSERT_EQ(a.GetValues().size(), 2u);
  EXPECT_EQ(a.GetValues()[0]->GetId(), 9u);
  EXPECT_EQ(a.GetValues()[1]->GetName(), L"");  // not UTF-8: empty, logged, no exception
}

// Music -> Rock -> Classic Rock.
Category MusicTree(const std::wstring& top = L"Music") {
  Category music(top, PhonoElemTypeMusic);
  Category rock(L"Rock", PhonoElemTypeMusic);
  // Children go in from the bottom up, because Add stores its own copy and later changes to the
  // local rock would not reach music.
  rock.Add(Category(L"Classic Rock", PhonoElemTypeMusic));
  music.Add(rock);
  return music;
}

// Every node's Parent is the node whose map holds it.
void ExpectLinked(const Category& node, const std::string& where) {
  for (const auto& [name, child] : node.Children) {
    // Compares addresses, not names, so a child still pointing into the source of a copy is
    // caught. The top node's own Parent is not checked here.
    EXPECT_EQ(child.Parent, &node) << where << " " << std::string(name.begin(), name.end());
    ExpectLinked(child, where);
  }
}

TEST(CategoryTest, FindByPathAndGetPath) {
  Category music = MusicTree();
  ExpectLinked(music, "built");
  Category* classic = music.FindByPath(L"Rock\\Classic Rock", false);
  ASSERT_NE(classic, nullptr);
  EXPECT_EQ(classic->GetName(), L"Classic Rock");
  EXPECT_EQ(music.FindByPath(L"Rock\\Classic Rock", true), classic);
  Category* rock = music.FindByPath(L"Rock", false);
  // Jazz is missing below Rock, so the nearest match is Rock itself and not the top node.
  EXPECT_EQ(music.FindByPath(L"Rock\\Jazz", true), rock);
  EXPECT_EQ(music.FindByPath(L"Rock\\Jazz", false), nullptr);
  // No child has an empty key, so the search misses at once and stays at the starting node.
  EXPECT_EQ(music.FindByPath(L"", true), &music);
  EXPECT_EQ(music.FindByPath(L"", false), nullptr);
  EXPECT_EQ(classic->GetPath(), L"Music\\Rock\\Classic Rock");

  Category unnamed = MusicTree(L"");
  // The unnamed top adds neither a name nor a leading backslash.
  EXPECT_EQ(unnamed.FindByPath(L"Rock\\Classic Rock", false)->GetPath(), L"Rock\\Classic Rock");
}

TEST(CategoryTest, CopiesMovesAndReplacementsKeepParentLinks) {
  Category music = MusicTree();
  Category copy = music;
  ExpectLinked(copy, "copy");
  // The source is checked again because copying must not redirect its children to the copy.
  ExpectLinked(music, "source after copy");
  EXPECT_EQ(copy.FindByPath(L"Rock\\Classic Rock", false)->GetPath(), L"Music\\Rock\\Classic Rock");

  Category moved = std::move(copy);
  ExpectLinked(moved, "moved");
  Category assigned;
  assigned = moved;
  ExpectLinked(assigned, "copy-assigned");
  // The target already holds a tree here, so the move also has to release the old children.
  assigned = std::move(moved);
  ExpectLinked(assigned, "move-assigned");

  // Replacing a child drops its whole old subtree.
  Category newRock(L"Rock", PhonoElemTypeNews);
  newRock.Add(Category(L"Indie", PhonoElemTypeNews));
  music.Add(newRock);
  ExpectLinked(music, "replaced");
  EXPECT_EQ(music.FindByPath(L"Rock\\Classic Rock", false), nullptr);
  EXPECT_EQ(music.FindByPath(L"Rock\\Indie", false)->GetPath(), L"Music\\Rock\\Indie");
  // The type shows that the node's own fields were replaced along with its children.
  EXPECT_EQ(music.FindByPath(L"Rock", false)->Type, PhonoElemTypeNews);

  // A subtree assigned over its own ancestor.
  Category tree = MusicTree();
  // The right side lies inside the tree being overwritten, so its data must be taken out before
  // the old children are freed.
  tree = tree.Children.at(L"Rock");
  ExpectLinked(tree, "ancestor");
  EXPECT_EQ(tree.GetName(), L"Rock");
  // Rock's Parent was the very node assigned to; taking it over would make the top its own parent
  // and GetPath would loop forever.
  EXPECT_EQ(tree.Parent, nullptr);
  EXPECT_EQ(tree.FindByPath(L"Classic Rock", false)->GetPath(), L"Rock\\Classic Rock");
  Category tree2 = MusicTree();
  // Moving skips the protective copy that copy assignment makes, so this exercises the local map
  // in the move assignment.
  tree2 = std::move(tree2.Children.at(L"Rock"));
  ExpectLinked(tree2, "ancestor moved");
  EXPECT_EQ(tree2.Children.size(), 1u);
  EXPECT_EQ(tree2.Parent, nullptr);
}

TEST(CategoryTest, DatabaseNameKeepsTheLastComponent) {
  auto c = CreateCategoryFromDb(std::make_shared<MapDbLoader>(
      MapDbLoader::Row{{"id", "5"}, {"Type", "3"}, {"Name", "Music\\Rock\\Classic Rock"}}));
  // The three columns use category names, not the "attrib_vals_" ones that a plain value reads.
  EXPECT_EQ(c->GetId(), 5u);
  EXPECT_EQ(c->Type, PhonoElemTypeMusic);
  EXPECT_EQ(c->GetName(), L"Classic Rock");
}

}  // namespace
}  // namespace media
