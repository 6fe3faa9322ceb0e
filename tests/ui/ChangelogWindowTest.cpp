/*
 * Opens real changelog windows and checks their text, layout, colours, keyboard handling and the
 * ways they close. The fixture's open() keeps each window under two pointers: a plain one, through
 * which the tests and the lookups by component ID reach it, and a SafePointer, which turns null
 * when the window is deleted. Closing deletes the window, so the tests judge a close by that
 * SafePointer. After a close the plain pointer dangles, and the lookups must not run again until
 * open() has made the next window.
 */
#include "ChangelogWindow.h"
#include "UiTestSupport.h"
#include "ZentrovaLookAndFeel.h"

#include <stdexcept>
#include <vector>

namespace
{
    // The window is given no text by the tests, so this must equal what the program itself shows.
    // It has 167 bytes with five CRLF line ends; the editor keeps each as one LF, so the
    // comparisons below are against 162 characters.
    const juce::String changelog = ">> firmware version 0.54 - 20/10/2026\r\n"
                                   " - Added meter clearing when there is no communication\r\n"
                                   " - Improved backlight control\r\n"
                                   "\r\n"
                                   ">> firmware version 0.53 - 12/10/2026\r\n";

    /** A changelog window opened the way the wizard opens it, drawn by the program's look. */
    class ChangelogWindowTest : public ::testing::Test
    {
    protected:
        // Set before any window exists, so that every component the tests create draws with it.
        ChangelogWindowTest() { juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel); }

        ~ChangelogWindowTest() override
        {
            // A test may end with its window open. It is deleted here, while the look and feel it
            // draws with is still alive.
            if (window != nullptr)
                delete window.getComponent();
            // The default must not go on pointing at the member that is about to be destroyed;
            // null brings back the framework's own.
            juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
        }

        // Nothing but the window itself or this fixture deletes the window, and the fixture
        // remembers just the last one. A test that opens a second must have closed or deleted the
        // first, or it leaks.
        ChangelogWindow& open()
        {
            auto* created = new ChangelogWindow();
            window = created;
            created->centreWithSize (500, 350);
            created->setVisible (true);
            current = created;
            return *created;
        }

        /** The child with the ID anywhere under the window that open() made last. */
        template <typename ComponentType>
        ComponentType& find (const juce::String& id)
        {
            // Searches depth first with its own stack, starting at the window itself; the last
            // child added is looked at first.
            std::vector<juce::Component*> pending{ current };
            while (!pending.empty())
            {
                auto* component = pending.back();
                pending.pop_back();
                // The type must fit as well as the ID. A component with the right ID and another
                // type is passed over, but its children are still searched.
                if (component->getComponentID() == id)
                    if (auto* found = dynamic_cast<ComponentType*> (component))
                        return *found;
                for (auto* child : component->getChildren())
                    pending.push_back (child);
            }
            // A reference cannot say "not found", so the exception ends the test and is reported
            // as its failure.
            throw std::runtime_error ("no child " + id.toStdString());
        }

        juce::TextEditor& editor() { return find<juce::TextEditor> (ChangelogComponent::editorId); }
        juce::Button& closeButton() { return find<juce::Button> (ChangelogComponent::closeButtonId); }

        ZentrovaLookAndFeel lookAndFeel;
        juce::Component::SafePointer<ChangelogWindow> window; // watches for the window deleting itself
        ChangelogWindow* current = nullptr;                   // the last one opened, while it lives
    };
} // namespace

TEST_F (ChangelogWindowTest, ShowsTheWholeChangelogReadOnly)
{
    open();
    // All 167 bytes and nothing after them; the editor keeps a line end as one line feed.
    EXPECT_EQ (editor().getText(), changelog.replace ("\r\n", "\n"));
    EXPECT_TRUE (editor().isReadOnly());
    EXPECT_TRUE (editor().isMultiLine());
    EXPECT_FALSE (editor().isCaretVisible());

    // Typing into it, as the keyboard delivers keys, changes nothing.
    editor().grabKeyboardFocus();
    // Keys given to the native peer go to the focused component first, so this takes the path of
    // real typing and not a direct call to the editor.
    auto* peer = current->getPeer();
    ASSERT_NE (peer, nullptr);
    for (const auto& key : { juce::KeyPress ('x', {}, 'x'),
                             juce::KeyPress (juce::KeyPress::returnKey),
                             juce::KeyPress (juce::KeyPress::backspaceKey),
                             juce::KeyPress (juce::KeyPress::deleteKey) })
        peer->handleKeyPress (key);

    EXPECT_EQ (editor().getText(), changelog.replace ("\r\n", "\n"));
}

TEST_F (ChangelogWindowTest, LayoutAndWindowProperties)
{
    auto& shown = open();
    EXPECT_EQ (shown.getName(), "Changelog");
    EXPECT_TRUE (shown.isAlwaysOnTop());
    EXPECT_FALSE (shown.isResizable());
    EXPECT_TRUE (shown.isUsingNativeTitleBar());
    // The content is found by its type: the ID asked for is the default, empty one, which the
    // window may share, and the cast rules the window out.
    auto& content = find<ChangelogComponent> ({});
    EXPECT_EQ (content.getBounds(), juce::Rectangle<int> (0, 0, 500, 350));
    // The editor keeps 10 pixels to the left, top and right (10 + 480 + 10 = 500) and ends at 280,
    // 20 above the button; the button ends at 330, 20 above the bottom edge.
    EXPECT_EQ (editor().getBounds(), juce::Rectangle<int> (10, 10, 480, 270));
    EXPECT_EQ (closeButton().getBounds(), juce::Rectangle<int> (170, 300, 150, 30));
    EXPECT_EQ (closeButton().getButtonText(), "Close");

    // At scale 1 a pixel of the picture is a pixel of the layout, so the points read below follow
    // from the bounds above.
    const auto shot = shown.createComponentSnapshot (shown.getLocalBounds(), true, 1.0f);
    ASSERT_EQ (shot.getBounds(), content.getBounds()) << "the native title bar leaves the whole window to the content";
    uitest::saveScreen (shot, "changelog");

    // Dark window around a white editor; the Close button flat at rest.
    EXPECT_EQ (shot.getPixelAt (5, 5), juce::Colour (0xff36383d));
    EXPECT_EQ (shot.getPixelAt (495, 340), juce::Colour (0xff36383d));
    // Inside the editor near its lower right corner, away from the text.
    EXPECT_EQ (shot.getPixelAt (480, 260), juce::Colours::white);
    // One pixel in from the button's corner at (170, 300); the next point is one pixel left of the
    // button and shows the window again.
    EXPECT_EQ (shot.getPixelAt (171, 301), juce::Colour (0xff333333));
    EXPECT_EQ (shot.getPixelAt (169, 315), juce::Colour (0xff36383d));
}

TEST_F (ChangelogWindowTest, PlainEscapeClosesModifiedEscapeAndOtherKeysDoNot)
{
    // Each key with whether it must close the window.
    const std::pair<juce::KeyPress, bool> keys[] = {
        { juce::KeyPress (juce::KeyPress::escapeKey), true },
        { juce::KeyPress (juce::KeyPress::escapeKey, juce::ModifierKeys::shiftModifier, 0), false },
        { juce::KeyPress (juce::KeyPress::escapeKey, juce::ModifierKeys::ctrlModifier, 0), false },
        { juce::KeyPress (juce::KeyPress::escapeKey, juce::ModifierKeys::altModifier, 0), false },
        { juce::KeyPress (juce::KeyPress::returnKey), false },
        { juce::KeyPress ('q', {}, 'q'), false },
    };

    for (const auto& [key, closes] : keys)
    {
        SCOPED_TRACE (key.getTextDescription());
        open();
        // The result must agree with the effect: true just for the key that closes. The window is
        // gone when the call returns, without a turn of the message loop, so current must not be
        // used after this.
        EXPECT_EQ (current->keyPressed (key), closes);
        EXPECT_EQ (window == nullptr, closes);

        // open() overwrites the pointer, so a window that stayed open has to go before the next
        // key.
        if (window != nullptr)
            delete window.getComponent();
    }
}

TEST_F (ChangelogWindowTest, EscapeReachesTheWindowThroughTheFocusedEditor)
{
    open();
    editor().grabKeyboardFocus();
    auto* peer = current->getPeer();
    ASSERT_NE (peer, nullptr);

    // The focused editor is offered the key first. The window sees it only because the read-only
    // editor leaves Escape unused.
    peer->handleKeyPress (juce::KeyPress (juce::KeyPress::escapeKey));
    EXPECT_EQ (window, nullptr);
}

TEST_F (ChangelogWindowTest, CloseButtonAndCloseBoxDeleteTheWindow)
{
    open();
    closeButton().triggerClick();
    // triggerClick() posts the click, so the message loop must run before the result shows. The
    // close box below acts within the call.
    MessageLoop::pumpFor (30);
    EXPECT_EQ (window, nullptr) << "Close button";

    open();
    current->closeButtonPressed();
    EXPECT_EQ (window, nullptr) << "close box";

    // A window that is no longer on the desktop has nothing to close; the button does nothing.
    open();
    current->removeFromDesktop();
    closeButton().triggerClick();
    MessageLoop::pumpFor (30);
    EXPECT_NE (window, nullptr);
}

TEST_F (ChangelogWindowTest, AReopenedWindowStartsAtTheTop)
{
    open();
    // Leaves a caret and a selection behind, so that anything carried over to the next window
    // would show.
    editor().moveCaretToEnd();
    editor().setHighlightedRegion ({ 10, 40 });
    current->closeButtonPressed();

    open();
    EXPECT_EQ (editor().getCaretPosition(), 0);
    EXPECT_TRUE (editor().getHighlightedRegion().isEmpty());
    for (auto* child : editor().getChildren())
    {
        // The editor has no accessor for the viewport it scrolls in, so it is looked for among the
        // children.
        if (auto* viewport = dynamic_cast<juce::Viewport*> (child))
        {
            EXPECT_EQ (viewport->getViewPositionY(), 0);
        }
    }
    EXPECT_EQ (editor().getText(), changelog.replace ("\r\n", "\n"));
}

TEST_F (ChangelogWindowTest, FocusStartsInTheTextAndTabReachesTheMarkedCloseButton)
{
    const juce::KeyPress tab (juce::KeyPress::tabKey);
    const juce::KeyPress shiftTab (juce::KeyPress::tabKey, juce::ModifierKeys::shiftModifier, 0);

    // Each of these, on the focused Close button, closes the window.
    for (const auto& key : { juce::KeyPress (juce::KeyPress::spaceKey, {}, ' '),
                             juce::KeyPress (juce::KeyPress::returnKey),
                             juce::KeyPress (juce::KeyPress::escapeKey) })
    {
        SCOPED_TRACE (key.getTextDescription());
        open();
        // The focus may arrive only after the window is shown, so this waits for it instead of
        // checking at once.
        ASSERT_TRUE (MessageLoop::pumpUntil ([this] { return editor().hasKeyboardFocus (false); }))
            << "the focus is not in the text";
        auto* peer = current->getPeer();
        ASSERT_NE (peer, nullptr);

        peer->handleKeyPress (tab);
        ASSERT_TRUE (closeButton().hasKeyboardFocus (false));
        const auto shot = current->createComponentSnapshot (current->getLocalBounds(), true, 1.0f);
        // Three pixels in from the button's left edge at half its height. The corner point still
        // has the resting colour, so the mark is drawn inset.
        EXPECT_EQ (shot.getPixelAt (173, 315), juce::Colour (0xffa0a0a0)) << "the focused Close button is marked";
        EXPECT_EQ (shot.getPixelAt (171, 301), juce::Colour (0xff333333)) << "inside its edge";
        uitest::saveScreen (shot, "changelog-close-focused");

        // Back and forth once more shows that both directions work, and leaves the focus on the
        // button for the key under test.
        peer->handleKeyPress (shiftTab);
        EXPECT_TRUE (editor().hasKeyboardFocus (false));
        peer->handleKeyPress (tab);
        ASSERT_TRUE (closeButton().hasKeyboardFocus (false));

        peer->handleKeyPress (key);
        MessageLoop::pumpFor (30);
        EXPECT_EQ (window, nullptr);
        if (window != nullptr)
            delete window.getComponent();
    }
}
